# Every outside library, found once; subsystems link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

foreach(spec
    "fmt;fmt" "json;nlohmann_json" "argon2;libargon2" "curl;libcurl"
    "turbojpeg;libturbojpeg" "jpeg;libjpeg" "png;libpng" "x264;x264"
    "avcodec;libavcodec" "avutil;libavutil" "opus;opus"
    "x11;x11" "xext;xext" "xrandr;xrandr" "xfixes;xfixes" "xtst;xtst"
    "glfw;glfw3" "gl;gl" "rsvg;librsvg-2.0" "icu;icu-uc" "portaudio;portaudio-2.0"
    "v4l2;libv4l2" "srtp2;libsrtp2" "kissfft;kissfft-float" "imgui;imgui")
  list(GET spec 0 name)
  list(GET spec 1 module)
  pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(TARGET PkgConfig::${name})
    add_library(dep::${name} ALIAS PkgConfig::${name})
  endif()
endforeach()

# Boost.Asio and Boost.Beast are header-only here.
add_library(dep_boost INTERFACE)
target_compile_definitions(dep_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ERROR_CODE_HEADER_ONLY)
target_link_libraries(dep_boost INTERFACE Threads::Threads)
add_library(dep::boost ALIAS dep_boost)

add_library(dep_openssl INTERFACE)
target_link_libraries(dep_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(dep::openssl ALIAS dep_openssl)

# libyuv ships no pkg-config file; it is only a speed reference for benchmarks.
find_library(YUV_LIBRARY yuv)
