# What `cmake --install` lays out under the prefix (docs/operator.md shows the layout):
#
#   bin/trustbusd, bin/trustbusctl            RUNPATH $ORIGIN/../<libdir>
#   <libdir>/libtrustbus_host.so.*            the host runtime and API
#   <libdir>/trustbus/modules/lib*.so         the twelve modules     RUNPATH $ORIGIN/../..
#   <libdir>/trustbus/peers/lib*.so           the outside modules    RUNPATH $ORIGIN/../..
#   <datadir>/trustbus/formats/*.json         the record kinds' format descriptions
#   <datadir>/trustbus/config/                node configuration templates and the routes
#   include/trustbus/                         the host API, record kinds, module frame
#   <libdir>/pkgconfig/trustbus.pc, <libdir>/cmake/trustbus/   for module authors
#   lib/systemd/system/trustbusd.service, trustbusd@.service, lib/sysusers.d/trustbus.conf,
#   share/man/
#
# Nothing is written outside the prefix: a deployed node's files live in TB_CONFIG_DIR and
# TB_STATE_DIR, which the unit and the templates name and the operator fills.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TB_CONFIG_DIR "/etc/trustbus" CACHE PATH
    "A deployed node's configuration, routes and seed data (named by the unit and the templates)")
set(TB_STATE_DIR "/var/lib/trustbus" CACHE PATH "A deployed node's keys and record store")
set(TB_RUNTIME_DIR "/run/trustbus" CACHE PATH "A deployed node's control socket")
set(TB_LOG_DIR "/var/log/trustbus" CACHE PATH "A deployed node's audit and error logs")
set(TB_USER "trustbus" CACHE STRING "The user a deployed node runs as (made by sysusers.d)")
set(TB_INSTALL_UNIT_DIR "lib/systemd/system" CACHE STRING "systemd units, under the prefix")
set(TB_INSTALL_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "sysusers.d files, under the prefix")

# A configuration names its node's folders as ${STATE_DIRECTORY}, ... (docs/config.md); where
# the environment does not set them, the runtime (its configuration layer) takes these.
target_compile_definitions(tb_host_loading PRIVATE
  TB_DEPLOY_CONFIG_DIR="${TB_CONFIG_DIR}" TB_DEPLOY_STATE_DIR="${TB_STATE_DIR}"
  TB_DEPLOY_RUNTIME_DIR="${TB_RUNTIME_DIR}" TB_DEPLOY_LOG_DIR="${TB_LOG_DIR}")

set(TB_INSTALL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/trustbus/modules)
set(TB_INSTALL_PEER_DIR ${CMAKE_INSTALL_LIBDIR}/trustbus/peers)
set(TB_INSTALL_FORMATS_DIR ${CMAKE_INSTALL_DATADIR}/trustbus/formats)
set(TB_INSTALL_TEMPLATE_DIR ${CMAKE_INSTALL_DATADIR}/trustbus/config)
set(TB_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trustbus)

# Relocatable RUNPATHs: each installed file finds libtrustbus_host from where it lies.
file(RELATIVE_PATH tb_bin_to_lib /tb/${CMAKE_INSTALL_BINDIR} /tb/${CMAKE_INSTALL_LIBDIR})
set_target_properties(trustbusd trustbusctl PROPERTIES INSTALL_RPATH "$ORIGIN/${tb_bin_to_lib}")
set_target_properties(${TB_ALL_MODULES} ${TB_ALL_PEERS} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")

install(TARGETS trustbusd trustbusctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS trustbus_host EXPORT trustbusTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_INCLUDEDIR}/trustbus)
install(TARGETS ${TB_ALL_MODULES} LIBRARY DESTINATION ${TB_INSTALL_MODULE_DIR})
install(TARGETS ${TB_ALL_PEERS} LIBRARY DESTINATION ${TB_INSTALL_PEER_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/formats/ DESTINATION ${TB_INSTALL_FORMATS_DIR}
        FILES_MATCHING PATTERN "*.json")
install(FILES ${CMAKE_SOURCE_DIR}/config/demo/routes.json DESTINATION ${TB_INSTALL_TEMPLATE_DIR})

# Headers: the host API as <trustbus/host.h>; the record kinds and the module frame as
# <module_frame.h>, ... from include/trustbus (the package adds both folders).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/host/include/trustbus/ ${CMAKE_BINARY_DIR}/generated/trustbus/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trustbus FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trustbus
        FILES_MATCHING PATTERN "*.h")

# The CMake package and the pkg-config file.
install(EXPORT trustbusTargets NAMESPACE trustbus:: DESTINATION ${TB_INSTALL_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/trustbusConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/trustbusConfig.cmake
  INSTALL_DESTINATION ${TB_INSTALL_CMAKE_DIR}
  PATH_VARS TB_INSTALL_FORMATS_DIR TB_INSTALL_MODULE_DIR TB_INSTALL_PEER_DIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/trustbusConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/trustbusConfig.cmake
              ${CMAKE_BINARY_DIR}/package/trustbusConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/cmake/trustbus_module.cmake
              ${CMAKE_SOURCE_DIR}/cmake/module_exports.map
        DESTINATION ${TB_INSTALL_CMAKE_DIR})
file(RELATIVE_PATH TB_PC_PREFIX_FROM_PCDIR /tb/${CMAKE_INSTALL_LIBDIR}/pkgconfig /tb)
string(REGEX REPLACE "/$" "" TB_PC_PREFIX_FROM_PCDIR "${TB_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/trustbus.pc.in ${CMAKE_BINARY_DIR}/package/trustbus.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/trustbus.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Man pages.
install(FILES ${CMAKE_SOURCE_DIR}/docs/man/trustbusd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/docs/man/trustbusctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd units, the sysusers.d entry and the node templates name installed files by
# absolute path, so they are filled in at install time, from the prefix actually installed
# to (`cmake --install --prefix` included). A deployment folder under /etc, /var/lib, /run or
# /var/log becomes the unit's ConfigurationDirectory, StateDirectory, ... (made by systemd
# with the right owner); one elsewhere is opened to the node with ReadWritePaths. The unit
# trustbusd.service runs the host's one node; trustbusd@NAME.service runs the node NAME, in
# folders of its own below each of these (so that one host runs several nodes).
function(tb_unit_directories out instance)
  set(dirs "")
  foreach(pair "TB_CONFIG_DIR|/etc/|ConfigurationDirectory" "TB_STATE_DIR|/var/lib/|StateDirectory"
               "TB_RUNTIME_DIR|/run/|RuntimeDirectory" "TB_LOG_DIR|/var/log/|LogsDirectory")
    string(REPLACE "|" ";" parts "${pair}")
    list(GET parts 0 var)
    list(GET parts 1 base)
    list(GET parts 2 directive)
    string(FIND "${${var}}" "${base}" at)
    if(at EQUAL 0)
      string(LENGTH "${base}" base_len)
      string(SUBSTRING "${${var}}" ${base_len} -1 rest)
      string(APPEND dirs "${directive}=${rest}${instance}\n")
    elseif(NOT var STREQUAL "TB_CONFIG_DIR")
      string(APPEND dirs "ReadWritePaths=${${var}}${instance}\n")
    endif()
  endforeach()
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()
tb_unit_directories(TB_UNIT_DIRECTORIES "")
tb_unit_directories(TB_INSTANCE_UNIT_DIRECTORIES "/%i")
configure_file(${CMAKE_SOURCE_DIR}/cmake/install_vars.cmake.in ${CMAKE_BINARY_DIR}/package/install_vars.cmake @ONLY)
install(CODE "include(\"${CMAKE_BINARY_DIR}/package/install_vars.cmake\")")
