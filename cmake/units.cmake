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
# the features, target vq_feature_<name>). Each unit lists the units it may
# use; the table below is the dependency graph of the program, from the
# bottom up: nothing uses a unit listed after it.
function(vq_unit name)
  cmake_parse_arguments(U "" "DIR" "DEPS" ${ARGN})
  if(NOT U_DIR)
    set(U_DIR ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VQ_UNIT_DIRS ${U_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${VQ_ROOT}/src/${U_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "${VQ_SKIP_DIR}")
  if(srcs)
    add_library(vq_${name} STATIC ${srcs})
    target_include_directories(vq_${name} PUBLIC ${VQ_ROOT}/src)
    target_link_libraries(vq_${name} PUBLIC ${U_DEPS})
  else()
    add_library(vq_${name} INTERFACE)
    target_include_directories(vq_${name} INTERFACE ${VQ_ROOT}/src)
    target_link_libraries(vq_${name} INTERFACE ${U_DEPS})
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

set(VQ_BASE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads Boost::headers)
# Below everything: text, errors, JSON, the operating system.
vq_unit(util        DEPS ${VQ_BASE} OpenSSL::Crypto)
vq_unit(json        DEPS vq_util)
vq_unit(platform    DEPS vq_util)
# The HTTP transport: knows no feature and no session.
vq_unit(http        DEPS vq_json vq_assets ZLIB::ZLIB)
# The panel's model and the service stack.
vq_unit(auth        DEPS vq_json vq_platform)
vq_unit(config      DEPS vq_json vq_auth vq_platform)
vq_unit(autostart   DEPS vq_platform)
vq_unit(svchost     DEPS vq_config)
vq_unit(redisc      DEPS vq_util)
vq_unit(gen         DEPS vq_config)
vq_unit(services    DEPS vq_gen vq_redisc)
# Shared parts that every feature may use.
vq_unit(charset     DEPS vq_platform)
vq_unit(hostcmd     DEPS vq_charset vq_platform)
vq_unit(fetch       DEPS vq_util CURL::libcurl OpenSSL::SSL)
vq_unit(fileops     DEPS vq_json vq_platform)
vq_unit(archive     DEPS vq_fileops vq_charset vq_platform PkgConfig::ARCHIVE ZLIB::ZLIB)
vq_unit(auditlog    DEPS vq_fileops vq_json vq_platform)
vq_unit(txn         DEPS vq_gen vq_services vq_assets)
vq_unit(mysqlclient DEPS vq_config vq_json PkgConfig::MARIADB)
vq_unit(acme        DEPS vq_fetch vq_json OpenSSL::Crypto)
vq_unit(logtail     DEPS vq_platform)
# The server object: the request chain, sessions and the panel restart.
vq_unit(server      DEPS vq_http vq_config vq_auditlog vq_platform)
# The features, each its logic beside its handlers.
vq_feature(admin    DEPS vq_server)
vq_feature(audit    DEPS vq_server vq_auditlog vq_fileops)
vq_feature(recycle  DEPS vq_server vq_fileops)
vq_feature(services DEPS vq_server vq_fileops vq_services vq_txn vq_logtail)
vq_feature(config   DEPS vq_server vq_fileops vq_services vq_txn vq_autostart)
vq_feature(phpext   DEPS vq_server vq_services vq_fetch vq_archive vq_fileops PkgConfig::RE2)
vq_feature(tomcat   DEPS vq_server vq_services vq_fileops)
vq_feature(redisadmin DEPS vq_server vq_redisc)
vq_feature(sites    DEPS vq_server vq_services vq_txn vq_fileops)
vq_feature(files    DEPS vq_server vq_fileops vq_charset vq_archive)
vq_feature(certs    DEPS vq_server vq_services vq_txn vq_auditlog vq_fileops vq_acme OpenSSL::Crypto)
vq_feature(sysinfo  DEPS vq_server vq_services vq_platform)
vq_feature(mysql    DEPS vq_server vq_services vq_mysqlclient)
vq_feature(exec     DEPS vq_server vq_fileops vq_charset)
vq_feature(terminal DEPS vq_server vq_fileops)
vq_feature(cron     DEPS vq_server vq_fileops vq_fetch vq_platform PkgConfig::RE2)
vq_feature(stats    DEPS vq_server vq_fileops vq_txn vq_logtail)
vq_feature(firewall DEPS vq_server vq_hostcmd vq_platform)
vq_feature(waf      DEPS vq_server vq_fileops vq_txn vq_logtail vq_auditlog)
vq_feature(host     DEPS vq_server vq_hostcmd vq_platform PkgConfig::RE2)
# Every feature's routes, and the program.
vq_unit(routes      DEPS ${VQ_FEATURES})
vq_unit(app         DEPS vq_routes vq_svchost vq_txn)

# The Windows side of the platform layer calls into these system libraries.
if(WIN32)
  target_link_libraries(vq_platform PUBLIC advapi32 shell32 iphlpapi ws2_32 netapi32)
else()
  # Named time zones come from the system's zone database; account
  # passwords are hashed by the system's crypt library.
  target_link_libraries(vq_platform PUBLIC date::date-tz PkgConfig::XCRYPT)
endif()

add_executable(varnoke ${VQ_ROOT}/src/main.cpp)
target_link_libraries(varnoke PRIVATE vq_app)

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
