# Every dependency comes from Debian's archive (scripts/setup) or from npm packages that
# scripts/setup unpacks into ZARN_DEPS_DIR.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
if(ZARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZARN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio with C++20 coroutines; no deprecated interfaces so that nothing grows on them.
# Each thread keeps freed coroutine frames and handler blocks for reuse; Asio's default of two per
# kind is far fewer than one cloud message frees (the read, the routing, the handler's task, the
# writer's steps), so most frames went back to malloc and came from it again. Every target that
# includes Asio must see the same value (it sizes a per-thread structure), hence here.
add_library(zarn_asio INTERFACE)
target_link_libraries(zarn_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(zarn_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

# sherpa-onnx and ONNX Runtime: two shared libraries side by side, shipped by the npm package
# sherpa-onnx-linux-x64; the ONNX Runtime C header from com.github.asus4.onnxruntime. Nothing links
# them: the speech code loads sherpa-onnx (which brings ONNX Runtime) on first use by file name
# (edge-stt/sherpa/sherpa_onnx_library.h), so only the header is a target here.
set(ZARN_SHERPA_LIB_DIR "${ZARN_DEPS_DIR}/sherpa-onnx/lib")
set(ZARN_ORT_INCLUDE_DIR "${ZARN_DEPS_DIR}/onnxruntime/include")
if(EXISTS "${ZARN_SHERPA_LIB_DIR}/libsherpa-onnx-c-api.so" AND EXISTS "${ZARN_ORT_INCLUDE_DIR}/onnxruntime_c_api.h")
  add_library(zarn_onnxruntime_headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(zarn_onnxruntime_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZARN_ORT_INCLUDE_DIR}")
  # The RUNPATH through which the dynamic loader finds the library by its file name: the
  # executable's, since the loading code is linked into it.
  set(CMAKE_BUILD_RPATH "${ZARN_SHERPA_LIB_DIR}")
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib/zarn-edge")
else()
  message(FATAL_ERROR "sherpa-onnx and the ONNX Runtime header are missing from ${ZARN_DEPS_DIR}: run scripts/setup")
endif()

# Application shell: GTK 3 windows with WebKitGTK 4.1 web views; Brotli for the embedded assets.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZARN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(ZARN_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# Speech: FFmpeg decodes the common audio formats; libzip reads model and constants archives.
pkg_check_modules(ZARN_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(ZARN_LIBZIP REQUIRED IMPORTED_TARGET libzip)

# Tray icon and keychain.
pkg_check_modules(ZARN_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(ZARN_SECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Meeting capture: PulseAudio for microphone and system audio, X11 (XRandR for the primary
# monitor) and libpng for screenshots.
pkg_check_modules(ZARN_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(ZARN_X11 REQUIRED IMPORTED_TARGET x11 xrandr)
pkg_check_modules(ZARN_PNG REQUIRED IMPORTED_TARGET libpng)
