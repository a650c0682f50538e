# The program's units, for the Linux build (CMakeLists.txt) and the Windows
# cross build (win/CMakeLists.txt) alike: both set VQ_ROOT to the checkout
# and provide the libraries the table names (find_package and pkg-config on
# Linux, cmake/win-deps.cmake on Windows). A unit's win32/ files stand in
# for its posix/ ones on Windows, and the other way round.
if(WIN32)
  set(VQ_SKIP_DIR "/posix/")
else()
  set(VQ_SKIP_DIR "/win32/")
endif()

# One static library per unit: a folder under src/ (src/features/<name> for
# the features, target vq_feature_<name>). Each unit lists the units and
# libraries it may use: PUBLIC what its headers use (whoever includes them
# needs it too), PRIVATE what only its sources use. A unit may include what
# it lists and what those list PUBLIC, down the PUBLIC arrows, and nothing
# else: the test unit_table (scripts/check-units.py) matches every #include
# of src/ against this table. The table is the dependency graph of the
# program, from the bottom up: nothing uses a unit listed after it.
function(vq_unit name)
  cmake_parse_arguments(U "" "DIR" "PUBLIC;PRIVATE" ${ARGN})
  if(U_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vq_unit(${name}): ${U_UNPARSED_ARGUMENTS} outside PUBLIC and PRIVATE")
  endif()
  if(NOT U_DIR)
    set(U_DIR ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VQ_UNIT_DIRS ${U_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${VQ_ROOT}/src/${U_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "${VQ_SKIP_DIR}")
  if(srcs)
    add_library(vq_${name} STATIC ${srcs})
    target_include_directories(vq_${name} PUBLIC ${VQ_ROOT}/src)
    target_link_libraries(vq_${name} PUBLIC ${U_PUBLIC} PRIVATE ${U_PRIVATE})
  else()
    add_library(vq_${name} INTERFACE)
    target_include_directories(vq_${name} INTERFACE ${VQ_ROOT}/src)
    target_link_libraries(vq_${name} INTERFACE ${U_PUBLIC} ${U_PRIVATE})
  endif()
endfunction()
# A feature's row also puts it into the route table's unit (VQ_FEATURES).
function(vq_feature name)
  vq_unit(feature_${name} DIR features/${name} ${ARGN})
  set(VQ_FEATURES ${VQ_FEATURES} vq_feature_${name} PARENT_SCOPE)
endfunction()

# The page and its assets are compiled into the program (vq_assets).
include(${VQ_ROOT}/cmake/EmbedAssets.cmake)
set_property(GLOBAL APPEND PROPERTY VQ_UNIT_DIRS assets)

# Below everything: text, errors, JSON, the operating system.
vq_unit(util        PUBLIC fmt::fmt Threads::Threads)
vq_unit(json        PUBLIC vq_util nlohmann_json::nlohmann_json)
vq_unit(platform    PUBLIC vq_util PRIVATE Boost::headers)
# The HTTP transport: knows no feature and no session. It asks the platform
# layer what differs between the systems' sockets (whether an address may
# be reused), as every other unit does.
vq_unit(http        PUBLIC vq_json Boost::headers PRIVATE vq_platform vq_assets ZLIB::ZLIB)
# The panel's model and the service stack.
vq_unit(auth        PUBLIC vq_platform PRIVATE vq_json OpenSSL::Crypto)
vq_unit(config      PUBLIC vq_json PRIVATE vq_auth vq_platform OpenSSL::Crypto)
vq_unit(autostart   PUBLIC vq_util PRIVATE vq_platform)
vq_unit(svchost     PUBLIC vq_platform PRIVATE vq_config)
vq_unit(redisc      PUBLIC vq_util PRIVATE Boost::headers)
vq_unit(gen         PUBLIC vq_config PRIVATE vq_platform)
vq_unit(mysqlclient PUBLIC vq_config PRIVATE vq_json PkgConfig::MARIADB)
vq_unit(services    PUBLIC vq_config vq_platform
                    PRIVATE vq_gen vq_redisc vq_mysqlclient Boost::headers)
# Shared parts that every feature may use.
vq_unit(charset     PUBLIC vq_util PRIVATE vq_platform)
vq_unit(hostcmd     PUBLIC vq_util PRIVATE vq_charset vq_platform)
# Outbound HTTPS; the platform layer names the CA file in the system's
# encoding.
vq_unit(fetch       PUBLIC vq_util PRIVATE vq_platform CURL::libcurl OpenSSL::SSL)
vq_unit(fileops     PUBLIC vq_json vq_platform PRIVATE vq_charset)
vq_unit(archive     PUBLIC vq_fileops PRIVATE vq_charset vq_platform PkgConfig::ARCHIVE ZLIB::ZLIB)
vq_unit(auditlog    PUBLIC vq_json PRIVATE vq_fileops vq_platform Boost::headers)
vq_unit(txn         PUBLIC vq_config PRIVATE vq_gen vq_services vq_fileops vq_assets)
vq_unit(acme        PUBLIC vq_fetch vq_json PRIVATE OpenSSL::Crypto)
vq_unit(logtail     PUBLIC vq_util PRIVATE vq_platform)
# The server object: the request chain, sessions and the panel restart.
vq_unit(server      PUBLIC vq_http vq_config vq_auth PRIVATE vq_auditlog vq_platform Boost::headers)
# The features, each its logic beside its handlers.
vq_feature(admin    PRIVATE vq_server vq_auditlog)
vq_feature(audit    PRIVATE vq_server vq_auditlog vq_fileops)
vq_feature(recycle  PRIVATE vq_server vq_fileops)
vq_feature(services PRIVATE vq_server vq_fileops vq_services vq_txn vq_logtail vq_auditlog)
vq_feature(config   PUBLIC vq_config vq_server vq_txn PRIVATE vq_fileops vq_services vq_gen vq_autostart)
vq_feature(phpext   PUBLIC vq_services PRIVATE vq_server vq_gen vq_fetch vq_archive vq_fileops PkgConfig::RE2)
vq_feature(tomcat   PRIVATE vq_server vq_services vq_fileops)
vq_feature(redisadmin PUBLIC vq_redisc vq_json PRIVATE vq_server)
vq_feature(sites    PUBLIC vq_txn PRIVATE vq_server vq_services vq_gen vq_fileops vq_acme)
vq_feature(files    PUBLIC vq_fileops vq_config PRIVATE vq_server vq_charset vq_archive)
vq_feature(certs    PUBLIC vq_txn vq_acme vq_platform
                    PRIVATE vq_server vq_services vq_gen vq_auditlog vq_fileops OpenSSL::Crypto)
vq_feature(sysinfo  PUBLIC vq_platform vq_json PRIVATE vq_server vq_services)
vq_feature(mysql    PUBLIC vq_services vq_mysqlclient PRIVATE vq_server vq_txn vq_gen)
vq_feature(exec     PUBLIC vq_util PRIVATE vq_server vq_fileops vq_charset)
vq_feature(terminal PUBLIC vq_platform PRIVATE vq_server vq_fileops)
vq_feature(cron     PUBLIC vq_platform vq_json vq_fetch
                    PRIVATE vq_server vq_auditlog vq_fileops PkgConfig::RE2)
vq_feature(stats    PUBLIC vq_config PRIVATE vq_server vq_fileops vq_txn vq_logtail)
vq_feature(firewall PUBLIC vq_hostcmd vq_config PRIVATE vq_server vq_platform)
vq_feature(waf      PUBLIC vq_txn
                    PRIVATE vq_server vq_services vq_gen vq_fileops vq_logtail vq_auditlog)
vq_feature(host     PUBLIC vq_hostcmd vq_platform vq_json
                    PRIVATE vq_server vq_auditlog PkgConfig::RE2)
# Every feature's routes, and the program. Start-up wires every unit in
# (the ban list of the web firewall among them before Nginx starts).
vq_unit(routes      PRIVATE vq_server ${VQ_FEATURES})
vq_unit(app         PUBLIC vq_config
                    PRIVATE vq_routes vq_server vq_http vq_svchost vq_services vq_gen vq_txn
                            vq_fileops vq_feature_waf)

# The Windows side of the platform layer calls into these system libraries.
if(WIN32)
  target_link_libraries(vq_platform PRIVATE advapi32 shell32 iphlpapi ws2_32 netapi32)
else()
  # Named time zones come from the system's zone database; account
  # passwords are hashed by the system's crypt library.
  target_link_libraries(vq_platform PRIVATE date::date-tz PkgConfig::XCRYPT)
endif()

add_executable(varnoke ${VQ_ROOT}/src/main.cpp)
target_link_libraries(varnoke PRIVATE vq_app vq_platform)

# Every folder of src/ with sources is a row of the table: a folder added
# without one would be left out of the program without a word.
get_property(vq_unit_dirs GLOBAL PROPERTY VQ_UNIT_DIRS)
file(GLOB vq_src_dirs LIST_DIRECTORIES true RELATIVE ${VQ_ROOT}/src
     ${VQ_ROOT}/src/* ${VQ_ROOT}/src/features/*)
foreach(dir ${vq_src_dirs})
  file(GLOB_RECURSE dir_srcs ${VQ_ROOT}/src/${dir}/*.cpp)
  if(IS_DIRECTORY ${VQ_ROOT}/src/${dir} AND NOT dir STREQUAL "features" AND dir_srcs
     AND NOT dir IN_LIST vq_unit_dirs)
    message(FATAL_ERROR "src/${dir} is not in the unit table of cmake/units.cmake")
  endif()
endforeach()
