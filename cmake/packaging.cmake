# Where an install puts the built app, and the Debian package cpack makes of
# it. Included from CMakeLists.txt once every target it installs exists.

include(GNUInstallDirs)
install(TARGETS qireloai RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Found beside the executable as ../lib/qireloai/web-extensions.
install(TARGETS qireloai-frame-guard LIBRARY DESTINATION lib/qireloai/web-extensions)
install(DIRECTORY resources/www DESTINATION ${CMAKE_INSTALL_DATADIR}/qireloai)
if(QIRELO_HAVE_SHERPA)
    install(FILES ${CMAKE_BINARY_DIR}/lib/qireloai/libsherpa-onnx-c-api.so
                  ${CMAKE_BINARY_DIR}/lib/qireloai/libonnxruntime.so
            DESTINATION lib/qireloai)
endif()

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

# cpack -G DEB: dependencies from the binary (dpkg-shlibdeps) plus what the
# app loads at run time.
set(CPACK_PACKAGE_NAME qireloai)
set(CPACK_PACKAGE_VENDOR "QireloAI")
set(CPACK_PACKAGE_CONTACT "QireloAI <desktop@qirelo.ai>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QireloAI assistant for the Linux desktop")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "QireloAI assistant for the Linux desktop\n The QireloAI H5 app in a native window, with Mandarin dictation,\n desktop notifications and picture saving.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-pulseaudio | gstreamer1.0-pipewire")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
