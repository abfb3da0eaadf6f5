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
