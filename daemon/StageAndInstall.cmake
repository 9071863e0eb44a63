# Where the agent's files go, as ZORBPrefix expects them:
#   <install root>/wox_am, wox_am.init, wox_am.cleanup
#   <install root>/lib/    libzorbcommon.so, every module, libzorb_healthcheck.so,
#                          openssl-default.cnf, openssl-fips.cnf
#   <data root>/am/        feature_set_mapping.cfg, wox_agent.version (the
#                          daemon's default working directory)
#
# `cmake --install` lays these out under the configured roots. When the roots
# point into the build directory (the test build of scripts/build), the build
# also stages them there: a symbolic link to the built wox_am and copies of
# the libraries and install files, so a staged wox_am started by its full
# path finds everything. (A copy, not a link, for libraries: a module's own
# directory may copy its library there too.)

set(zorb_lib_dir ${ZORB_INSTALL_ROOT_DIR}lib)
set(zorb_work_dir ${ZORB_DATA_ROOT_DIR}am)

install(TARGETS wox_am RUNTIME DESTINATION ${ZORB_INSTALL_ROOT_DIR})
install(PROGRAMS ${files_out}/wox_am.init ${files_out}/wox_am.cleanup DESTINATION ${ZORB_INSTALL_ROOT_DIR})
install(FILES ${ZORB_OPENSSL_CNF_FILES} DESTINATION ${zorb_lib_dir})
install(FILES ${ZORB_FEATURE_MAPPING_FILE} ${files_out}/wox_agent.version DESTINATION ${zorb_work_dir})

string(FIND "${ZORB_INSTALL_ROOT_DIR}" "${CMAKE_BINARY_DIR}/" install_in_build)
string(FIND "${ZORB_DATA_ROOT_DIR}" "${CMAKE_BINARY_DIR}/" data_in_build)
if(install_in_build EQUAL 0 AND data_in_build EQUAL 0)
  set(ZORB_STAGING ON)
else()
  set(ZORB_STAGING OFF)
endif()

if(ZORB_STAGING)
  file(MAKE_DIRECTORY ${zorb_lib_dir} ${zorb_work_dir})
  set(stage_files
    ${ZORB_INSTALL_ROOT_DIR}wox_am.init
    ${ZORB_INSTALL_ROOT_DIR}wox_am.cleanup
    ${zorb_lib_dir}/openssl-default.cnf
    ${zorb_lib_dir}/openssl-fips.cnf
    ${zorb_work_dir}/feature_set_mapping.cfg
    ${zorb_work_dir}/wox_agent.version)
  add_custom_command(
    OUTPUT ${stage_files}
    COMMAND ${CMAKE_COMMAND} -E copy ${files_out}/wox_am.init ${files_out}/wox_am.cleanup ${ZORB_INSTALL_ROOT_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${ZORB_OPENSSL_CNF_FILES} ${zorb_lib_dir}/
    COMMAND ${CMAKE_COMMAND} -E copy ${ZORB_FEATURE_MAPPING_FILE} ${files_out}/wox_agent.version ${zorb_work_dir}/
    DEPENDS ${files_out}/wox_am.init ${files_out}/wox_am.cleanup ${ZORB_OPENSSL_CNF_FILES}
            ${ZORB_FEATURE_MAPPING_FILE} ${files_out}/wox_agent.version zorb_feature_mapping
    COMMENT "Staging the install files of wox_am"
    VERBATIM)
  # Re-linked every build (cheap), so new and renamed libraries appear too.
  add_custom_target(zorb_stage ALL
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:wox_am> ${ZORB_INSTALL_ROOT_DIR}wox_am
    DEPENDS ${stage_files}
    COMMENT "Staging wox_am and its libraries"
    VERBATIM)
  add_dependencies(zorb_stage wox_am)
endif()

# Every shared library of the project that lands in the build's lib directory
# (libzorbcommon, the modules, the stand-ins), except those of test
# directories, is staged and installed into the agent's lib/. Collected once
# the whole tree is configured, so modules added by any directory count.
function(zorb_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zorb_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(zorb_stage_and_install_libraries lib_dir staging)
  zorb_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
  set(libs)
  set(link_commands)
  foreach(t IN LISTS all_targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "SHARED_LIBRARY" AND NOT type STREQUAL "MODULE_LIBRARY")
      continue()
    endif()
    get_target_property(out_dir ${t} LIBRARY_OUTPUT_DIRECTORY)
    get_target_property(src_dir ${t} SOURCE_DIR)
    # A test directory inside the project: the checkout's own path may hold
    # a "tests" directory too.
    file(RELATIVE_PATH src_dir ${CMAKE_SOURCE_DIR} ${src_dir})
    if((out_dir AND NOT out_dir STREQUAL CMAKE_LIBRARY_OUTPUT_DIRECTORY) OR src_dir MATCHES "(^|/)tests(/|$)")
      continue()
    endif()
    list(APPEND libs ${t})
    get_target_property(rpath ${t} INSTALL_RPATH)
    if(NOT rpath)
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
    list(APPEND link_commands
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${t}> ${lib_dir}/)
  endforeach()
  if(NOT libs)
    return()
  endif()
  install(TARGETS ${libs} LIBRARY DESTINATION ${lib_dir})
  if(staging)
    add_custom_target(zorb_stage_libraries ALL ${link_commands}
      COMMENT "Staging the agent's libraries" VERBATIM)
    add_dependencies(zorb_stage_libraries ${libs})
  endif()
endfunction()
# The arguments are fixed now: a deferred call would otherwise read them in
# the top directory's scope.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL zorb_stage_and_install_libraries [[${zorb_lib_dir}]] ${ZORB_STAGING})")
