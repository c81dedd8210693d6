# Assembles the backend tree the host executable carries, in OUT:
#   version.txt             the project version and, when known, the commit
#   frontend/               the assembled web folder (FRONTEND)
#   orchestrator/           src/orchestrator
#   services/common/<lib>/  the shared sources: src/core, queue, worker, net, pdf,
#                           pdf_to_docx
#   services/<tool>/        src/tools/<tool> (each tool worker's working folder)
#   services/live_transcription_native/  src/live, the live service's folder
#   docker-compose.yml      deploy/docker-compose.yml, the service stack
#   services/runtime/       deploy/runtime: the runtime image recipe
#   services/runtime/source/  what the recipe builds from: CMakeLists.txt,
#                           src/, scripts/, deploy/ and web/'s own files
#                           (the image build sees only the backend folder)
#
# Files are only rewritten when they differ and stale ones are removed, and
# STAMP changes only when the tree's content does, so the executable is
# relinked and repacked only then.
#
# cmake -DSOURCE=<repo> -DFRONTEND=<web folder> -DOUT=<folder> -DVERSION=<x.y.z>
#       -DSTAMP=<file> -P assemble_backend.cmake
foreach(required SOURCE FRONTEND OUT VERSION STAMP)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "assemble_backend: ${required} is not set")
  endif()
endforeach()

set(version_text "${VERSION}")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(git_result EQUAL 0 AND commit)
    string(APPEND version_text "+${commit}")
  endif()
endif()

# (source folder, destination inside the tree)
set(pairs "${FRONTEND}|frontend" "${SOURCE}/src/orchestrator|orchestrator")
foreach(lib core queue worker net pdf pdf_to_docx)
  list(APPEND pairs "${SOURCE}/src/${lib}|services/common/${lib}")
endforeach()
file(GLOB tools LIST_DIRECTORIES true RELATIVE ${SOURCE}/src/tools ${SOURCE}/src/tools/*)
foreach(tool IN LISTS tools)
  if(IS_DIRECTORY ${SOURCE}/src/tools/${tool})
    list(APPEND pairs "${SOURCE}/src/tools/${tool}|services/${tool}")
  endif()
endforeach()

set(wanted "version.txt")
# The live service's working folder; its speech models (whisper.cpp/models)
# are not in the repository and arrive beside the extracted copy.
if(IS_DIRECTORY ${SOURCE}/src/live)
  list(APPEND pairs "${SOURCE}/src/live|services/live_transcription_native")
endif()
list(APPEND pairs "${SOURCE}/deploy/runtime|services/runtime")
foreach(folder src scripts deploy)
  list(APPEND pairs "${SOURCE}/${folder}|services/runtime/source/${folder}")
endforeach()

macro(copy_into_tree from to)
  get_filename_component(folder ${OUT}/${to} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(COPY_FILE ${from} ${OUT}/${to} ONLY_IF_DIFFERENT)
  list(APPEND wanted "${to}")
endmacro()

foreach(pair IN LISTS pairs)
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  if(NOT IS_DIRECTORY ${from})
    message(FATAL_ERROR "assemble_backend: ${from} is missing")
  endif()
  file(GLOB_RECURSE files RELATIVE ${from} ${from}/*)
  list(SORT files)
  foreach(file IN LISTS files)
    copy_into_tree(${from}/${file} ${to}/${file})
  endforeach()
endforeach()

# Single files: the stack itself, and the top of the source copy. Of web/
# only its own files (not node_modules): the image builds no web interface,
# but the project's CMake reads the folder.
copy_into_tree(${SOURCE}/deploy/docker-compose.yml docker-compose.yml)
copy_into_tree(${SOURCE}/CMakeLists.txt services/runtime/source/CMakeLists.txt)
file(GLOB web_files LIST_DIRECTORIES false RELATIVE ${SOURCE}/web ${SOURCE}/web/*)
list(SORT web_files)
foreach(file IN LISTS web_files)
  copy_into_tree(${SOURCE}/web/${file} services/runtime/source/web/${file})
endforeach()

set(version_file ${OUT}/version.txt)
set(old_version "")
if(EXISTS ${version_file})
  file(READ ${version_file} old_version)
endif()
if(NOT old_version STREQUAL "${version_text}\n")
  file(WRITE ${version_file} "${version_text}\n")
endif()

# Whatever an earlier assembly left that the sources no longer have.
file(GLOB_RECURSE present RELATIVE ${OUT} ${OUT}/*)
foreach(file IN LISTS present)
  list(FIND wanted "${file}" at)
  if(at EQUAL -1)
    file(REMOVE ${OUT}/${file})
  endif()
endforeach()
file(GLOB_RECURSE dirs LIST_DIRECTORIES true RELATIVE ${OUT} ${OUT}/*)
list(SORT dirs ORDER DESCENDING)  # deepest first
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY ${OUT}/${dir})
    file(GLOB left ${OUT}/${dir}/*)
    if(NOT left)
      file(REMOVE_RECURSE ${OUT}/${dir})
    endif()
  endif()
endforeach()

list(SORT wanted)
set(content "")
foreach(file IN LISTS wanted)
  file(SHA256 ${OUT}/${file} digest)
  string(APPEND content "${file} ${digest}\n")
endforeach()
string(SHA256 tree_digest "${content}")
set(old_stamp "")
if(EXISTS ${STAMP})
  file(READ ${STAMP} old_stamp)
endif()
if(NOT old_stamp STREQUAL "${tree_digest}\n")
  file(WRITE ${STAMP} "${tree_digest}\n")
endif()
