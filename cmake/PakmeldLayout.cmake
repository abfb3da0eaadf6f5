# How the libraries keep their layers apart, and how a target's files are listed.
#
# Sources include each other as "folder/file.h". A library does not put the project
# root on its include path (that would let any file reach any folder): it exports a
# directory of its own holding one link, named after its folder, to that folder.
# A library thus sees its own headers and those of the libraries it links, so an
# include of a folder above it fails to build.

# Gives `target` the include root that holds its folder `folder` alone.
function(pakmeld_include_root target folder)
  set(root "${PROJECT_BINARY_DIR}/include-roots/${folder}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT IS_SYMLINK "${root}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

# Stops the configuration when a file matching `pattern` in the current source
# folder (or its subfolder `subdir`, "." for itself) is named by none of the lists
# given after it: a file that no target builds would otherwise go unnoticed.
function(pakmeld_require_listed subdir pattern)
  set(listed ${ARGN})
  file(GLOB on_disk RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/${pattern}")
  foreach(file IN LISTS on_disk)
    string(REGEX REPLACE "^\\./" "" file "${file}")
    if(NOT file IN_LIST listed)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${file} is in no target: list it in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()

# The headers of `folder` that `header` reaches through its includes of "folder/...",
# itself included, into `out` (names relative to the folder).
function(pakmeld_reached_headers folder header out)
  set(reached "")
  set(pending "${header}")
  while(pending)
    list(POP_FRONT pending name)
    if(name IN_LIST reached)
      continue()
    endif()
    list(APPEND reached "${name}")
    set(file "${PROJECT_SOURCE_DIR}/${folder}/${name}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(STRINGS "${file}" includes REGEX "^#include \"${folder}/[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"${folder}/([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending "${included}")
    endforeach()
  endwhile()
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# Gives `target` its whole folder as a private include root, and its users only
# its door: the header `door` of the folder and what that reaches. The interface
# target `target`_internal gives the whole folder to the library's own tests.
function(pakmeld_door_root target folder door)
  set(whole "${PROJECT_BINARY_DIR}/include-roots/${folder}")
  file(MAKE_DIRECTORY "${whole}")
  if(NOT IS_SYMLINK "${whole}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${whole}/${folder}" SYMBOLIC)
  endif()
  # Made afresh, so that a header the door no longer reaches is gone from it.
  set(doorRoot "${PROJECT_BINARY_DIR}/include-roots/${folder}-door")
  file(REMOVE_RECURSE "${doorRoot}")
  file(MAKE_DIRECTORY "${doorRoot}/${folder}")
  pakmeld_reached_headers(${folder} ${door} reached)
  foreach(name IN LISTS reached)
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}/${name}" "${doorRoot}/${folder}/${name}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE "${whole}" INTERFACE "${doorRoot}")
  add_library(${target}_internal INTERFACE)
  target_include_directories(${target}_internal INTERFACE "${whole}")
  target_link_libraries(${target}_internal INTERFACE ${target})
endfunction()

# Stops the configuration when a source of the folders given after `door` includes
# a header of `folder` other than its door `door`: the door's own includes are
# the library's to change, not its users'.
function(pakmeld_require_door folder door)
  foreach(user IN LISTS ARGN)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
      "${PROJECT_SOURCE_DIR}/${user}/*.h" "${PROJECT_SOURCE_DIR}/${user}/*.cpp")
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" includes REGEX "^#include \"${folder}/[^\"]+\"")
      foreach(line IN LISTS includes)
        if(NOT line MATCHES "^#include \"${folder}/${door}\"")
          message(FATAL_ERROR "${source}: ${line}: outside ${folder}/ only ${folder}/${door} is included")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
