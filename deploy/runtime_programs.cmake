# The programs of the worker runtime image: every worker added with
# bexlo_add_worker, the orchestrator, the live service and our speech
# recognition server. One list gives both the install rule the image's build
# stage runs (cmake --install <build> --component runtime --prefix <dir>, all
# into <dir>/bin) and the manifest runtime-programs.txt in the build folder,
# one name a line, that the stack's checks hold the compose file and the
# recipe against. Build them first with the target bexlo_runtime_programs.
get_property(bexlo_runtime_programs GLOBAL PROPERTY BEXLO_WORKER_PROGRAMS)
foreach(program bexlo-orchestrator bexlo-live whisper-server)
  if(TARGET ${program})
    list(APPEND bexlo_runtime_programs ${program})
  endif()
endforeach()
list(REMOVE_DUPLICATES bexlo_runtime_programs)
list(SORT bexlo_runtime_programs)

# Only an install of this component puts them into bin/: a desktop install
# (all components) keeps the workers in lib/bexlo, out of the user's PATH.
install(TARGETS ${bexlo_runtime_programs} RUNTIME DESTINATION bin COMPONENT runtime EXCLUDE_FROM_ALL)
add_custom_target(bexlo_runtime_programs DEPENDS ${bexlo_runtime_programs})

set(BEXLO_RUNTIME_PROGRAMS_FILE ${CMAKE_BINARY_DIR}/runtime-programs.txt CACHE INTERNAL "manifest of the runtime image's programs")
list(JOIN bexlo_runtime_programs "\n" bexlo_runtime_programs_text)
file(GENERATE OUTPUT ${BEXLO_RUNTIME_PROGRAMS_FILE} CONTENT "${bexlo_runtime_programs_text}\n")
