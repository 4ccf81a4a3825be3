# Where an install puts the built app, and the Debian package cpack makes of
# it. Included from CMakeLists.txt once every target it installs exists.

include(GNUInstallDirs)
install(TARGETS qireloai RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Found beside the executable as ../lib/qireloai/web-extensions.
install(TARGETS qireloai-web-process LIBRARY DESTINATION lib/qireloai/web-extensions)
# Found beside the executable as ../lib/qireloai/qireloai-speech.
install(TARGETS qireloai-speech RUNTIME DESTINATION lib/qireloai)
install(DIRECTORY resources/www DESTINATION ${CMAKE_INSTALL_DATADIR}/qireloai)
if(QIRELO_HAVE_SHERPA)
    install(FILES ${CMAKE_BINARY_DIR}/lib/qireloai/libsherpa-onnx-c-api.so
                  ${CMAKE_BINARY_DIR}/lib/qireloai/libonnxruntime.so
            DESTINATION lib/qireloai)
endif()
# An install that strips (cmake --install --strip, cpack) strips every ELF
# file as Debian does: the prebuilt libraries' symbol tables go too, and
# no file keeps the .comment section that names the compilers.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        foreach(library libsherpa-onnx-c-api.so libonnxruntime.so)
            if(EXISTS \"\${root}/lib/qireloai/\${library}\")
                execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
                                        \"\${root}/lib/qireloai/\${library}\"
                                COMMAND_ERROR_IS_FATAL ANY)
            endif()
        endforeach()
        foreach(program ${CMAKE_INSTALL_BINDIR}/qireloai lib/qireloai/qireloai-speech
                        lib/qireloai/web-extensions/qireloai-web-process.so)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment \"\${root}/\${program}\"
                            COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
    endif()")

# Desktop integration: entry, AppStream metadata, icons.
configure_file(data/ai.qirelo.Desktop.desktop.in ${CMAKE_BINARY_DIR}/data/${APP_ID}.desktop @ONLY)
configure_file(data/ai.qirelo.Desktop.metainfo.xml.in ${CMAKE_BINARY_DIR}/data/${APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/data/${APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/data/${APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES data/icons/ai.qirelo.Desktop.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${APP_ID}.svg)
foreach(size 48 64 128 256)
    install(FILES data/icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${APP_ID}.png)
endforeach()

# Debian's documentation of the package: the licences of everything in it,
# and its changelog, compressed as Debian's tools do (gzip -9n: neither name
# nor time in the header, so the same text gives the same bytes). The
# changelog's newest entry is the version being built.
file(STRINGS packaging/changelog QIRELO_CHANGELOG_TOP LIMIT_COUNT 1)
string(REPLACE "." "\\." QIRELO_VERSION_PATTERN "${PROJECT_VERSION}")
if(NOT QIRELO_CHANGELOG_TOP MATCHES "^qireloai \\(${QIRELO_VERSION_PATTERN}\\) ")
    message(FATAL_ERROR "packaging/changelog begins with '${QIRELO_CHANGELOG_TOP}': "
                        "add an entry for version ${PROJECT_VERSION} on top")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                RESULT_VARIABLE QIRELO_GZIP_RESULT)
if(NOT QIRELO_GZIP_RESULT EQUAL 0)
    message(FATAL_ERROR "gzip could not compress packaging/changelog")
endif()
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page, compressed the same way.
configure_file(packaging/qireloai.1.in ${CMAKE_BINARY_DIR}/packaging/qireloai.1 @ONLY)
execute_process(COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/qireloai.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/qireloai.1.gz
                RESULT_VARIABLE QIRELO_GZIP_RESULT)
if(NOT QIRELO_GZIP_RESULT EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the manual page")
endif()
install(FILES ${CMAKE_BINARY_DIR}/packaging/qireloai.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The AppArmor profile that lets the web sandbox use user namespaces where
# AppArmor restricts them. The package's postinst puts it in
# /etc/apparmor.d only where AppArmor can read it.
install(FILES packaging/apparmor/qireloai DESTINATION ${CMAKE_INSTALL_DATADIR}/qireloai/apparmor)

# cpack -G DEB. Dependencies: those of the binaries (dpkg-shlibdeps), plus
# what the app loads at run time: GStreamer's elements for the microphone, a
# font with Chinese glyphs (the page's own choices first), and gdk-pixbuf's
# loaders for every picture format the page may save (libgdk-pixbuf-2.0-0,
# which the binary links to, reads PNG, JPEG, GIF and BMP; WebP's loader is
# a package of its own).
set(CPACK_PACKAGE_NAME qireloai)
set(CPACK_PACKAGE_VENDOR "QireloAI")
set(CPACK_PACKAGE_CONTACT "QireloAI <desktop@qirelo.ai>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the QireloAI assistant")
# CPack puts the summary above this, the extended description.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The QireloAI web app in a window of its own on the GTK desktop. The page"
    "reaches the desktop through a small native bridge: Mandarin dictation"
    "that works offline, desktop notifications (delayed ones too, shown even"
    "after the window has been closed), saving pictures to the Pictures"
    "folder, sharing, and opening web addresses in the default browser.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://qirelo.ai/")
# Our own maintainer scripts (the AppArmor profile's) take the place of the
# ldconfig calls CPack writes otherwise: the libraries in /usr/lib/qireloai
# are private to the app and opened by their path.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base" "gstreamer1.0-plugins-good" "gstreamer1.0-pulseaudio | gstreamer1.0-pipewire"
    "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei"
    "webp-pixbuf-loader"
    # WebKit's sandbox for the web process.
    "bubblewrap" "xdg-dbus-proxy")
# systemd-run hands delayed notifications to the user's systemd; without it
# they wait for the app's next start.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, systemd")
# Every ELF file in the package is stripped. No debug package: the README's
# Release build has no debug information to put in one, and the -dbgsym
# package CMake 3.25's cpack makes is one lintian rejects (its md5sums name
# the files by their paths in cpack's scratch folder).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
