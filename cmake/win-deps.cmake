# The libraries of the Windows build, cross-built by scripts/build-win-deps.sh
# into one static prefix (VQ_WIN_DEPS), under the target names the Linux
# build gets from find_package and pkg-config, so one unit table serves both.
# Header-only libraries come from the build machine: only their own folders,
# never /usr/include as a whole (its glibc headers would shadow mingw's).

if(NOT VQ_WIN_DEPS OR NOT EXISTS ${VQ_WIN_DEPS}/.complete)
  message(FATAL_ERROR "pass -DVQ_WIN_DEPS=<prefix printed by scripts/build-win-deps.sh>")
endif()

set(VQ_HOST_INC ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${VQ_HOST_INC})
foreach(lib nlohmann boost)
  if(NOT EXISTS ${VQ_HOST_INC}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${VQ_HOST_INC}/${lib} SYMBOLIC)
  endif()
endforeach()

# A static archive of the prefix as an imported library, so that CMake
# places what it needs after it on the link line.
function(vq_win_lib name file)
  cmake_parse_arguments(L "" "" "INCLUDE;DEFINES;LINK" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${VQ_WIN_DEPS}/lib/${file})
  target_link_libraries(${name} INTERFACE ${L_LINK})
  target_include_directories(${name} SYSTEM INTERFACE ${VQ_WIN_DEPS}/include ${L_INCLUDE})
  target_compile_definitions(${name} INTERFACE ${L_DEFINES})
endfunction()

vq_win_lib(ZLIB::ZLIB libz.a)
vq_win_lib(BZip2::BZip2 libbz2.a)
vq_win_lib(OpenSSL::Crypto libcrypto.a LINK ws2_32 crypt32 bcrypt user32 advapi32)
vq_win_lib(OpenSSL::SSL libssl.a LINK OpenSSL::Crypto)
vq_win_lib(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
           LINK OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32)
vq_win_lib(PkgConfig::ARCHIVE libarchive_static.a DEFINES LIBARCHIVE_STATIC
           LINK BZip2::BZip2 ZLIB::ZLIB bcrypt advapi32)
vq_win_lib(PkgConfig::MARIADB mariadb/libmariadbclient.a INCLUDE ${VQ_WIN_DEPS}/include/mariadb
           LINK OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt secur32 shlwapi)
vq_win_lib(PkgConfig::RE2 libre2.a)
vq_win_lib(fmt::fmt libfmt.a)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${VQ_HOST_INC})
# Boost.Asio and Beast are header-only; on Windows they sit on Winsock.
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${VQ_HOST_INC})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(Threads::Threads INTERFACE IMPORTED GLOBAL)
