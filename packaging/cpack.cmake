# The Debian package: `cpack -G DEB` in the build folder (./package.sh does
# it with the right build flags and checks the result).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velumo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Velumo authors")
set(CPACK_PACKAGE_CONTACT "Velumo maintainers <maintainers@users.noreply.c-seed-df7798c4.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-action file and folder transfer on a local network")
set(CPACK_PACKAGE_DESCRIPTION
"Velumo sends files and whole folders from one machine to the people ticked
in a list, in one action, on a local network. Every machine that runs it
finds the others by itself: there is no server and nothing to configure. One
TCP port, 8683, carries both presence and transfers; interrupted files resume
where they stopped.

The package holds the desktop program (velumo, Qt 6) and velumo-cli, which
receives and sends without a window. A systemd user unit,
velumo-serve.service, runs the receiver without a desktop.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries come from dpkg-shlibdeps (Debian's libqt6gui6 carries the xcb
# platform plugin too). What it cannot see is named here: the window's texts
# are Chinese, which needs a CJK font; Qt's own dialog texts need its
# translations, and a Wayland session without XWayland its Wayland plugin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkexec, xdg-user-dirs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velumo)

include(CPack)
