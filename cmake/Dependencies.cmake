# Every library the platform layer calls. Only src/Platform includes their headers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale libswresample)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-shm xcb-composite xcb-xfixes xcb-damage xcb-xinput)

set(MIRA_PLATFORM_LIBS
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  PkgConfig::CURL PkgConfig::PULSE PkgConfig::AVAHI PkgConfig::DBUS PkgConfig::FFMPEG PkgConfig::X264 PkgConfig::OPUS PkgConfig::XCB
  PkgConfig::FONTCONFIG PkgConfig::PIPEWIRE)

# The application model and its views (src/App, src/UI); Support, Media and Cast never link Qt.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui)
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg Test)
