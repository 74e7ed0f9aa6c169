# Every outside library, found once; subsystems link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

foreach(spec
    "fmt;fmt" "json;nlohmann_json" "argon2;libargon2" "curl;libcurl"
    "turbojpeg;libturbojpeg" "jpeg;libjpeg" "png;libpng" "x264;x264"
    "avcodec;libavcodec" "avutil;libavutil" "opus;opus"
    "x11;x11" "xext;xext" "xrandr;xrandr" "xfixes;xfixes" "xdamage;xdamage" "xi;xi" "xtst;xtst"
    "x11xcb;x11-xcb" "xcbshm;xcb-shm" "xcbrandr;xcb-randr" "xcbdamage;xcb-damage"
    "xcbxinput;xcb-xinput" "xcbxtest;xcb-xtest"
    "xkbcommon;xkbcommon"
    "glfw;glfw3" "gl;gl" "rsvg;librsvg-2.0" "icu;icu-uc" "pulse;libpulse" "alsa;alsa"
    "v4l2;libv4l2" "srtp2;libsrtp2" "kissfft;kissfft-float" "imgui;imgui")
  list(GET spec 0 name)
  list(GET spec 1 module)
  pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(TARGET PkgConfig::${name})
    add_library(dep::${name} ALIAS PkgConfig::${name})
  endif()
endforeach()

# Boost.Asio and Boost.Beast: their non-template functions are compiled once
# (src/common/asio_impl.cpp in ze_common, src/channel/beast_impl.cpp in
# ze_channel) rather than inline in every file that includes them, which
# keeps each translation unit's compile time and memory down. Every target
# that includes Asio must link dep::boost so that all agree on these.
add_library(dep_boost INTERFACE)
target_compile_definitions(dep_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ERROR_CODE_HEADER_ONLY
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(dep_boost INTERFACE Threads::Threads)
add_library(dep::boost ALIAS dep_boost)

add_library(dep_openssl INTERFACE)
target_link_libraries(dep_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(dep::openssl ALIAS dep_openssl)

# libyuv ships no pkg-config file; it is only a speed reference for benchmarks.
find_library(YUV_LIBRARY yuv)
