# What an install puts in place, and the Debian package made of it with
# "cpack -G DEB" in the build folder.

include(GNUInstallDirs)

set(TORVANE_HOMEPAGE "https://torvane.org" CACHE STRING "The project's home page, named in the package and its metainfo")
set(TORVANE_SCREENSHOTS "${TORVANE_HOMEPAGE}/docs" CACHE STRING
    "Where the README's screenshots (docs/*.png) are published, for software centres")
set(CPACK_PACKAGE_CONTACT "The Torvane developers <developers@torvane.org>" CACHE STRING
    "The package's maintainer")
# The release the notes below describe; a software centre shows it with them.
set(TORVANE_RELEASE_DATE "2026-12-22")
set(TORVANE_RELEASE_DATE_RFC2822 "Tue, 22 Dec 2026 12:00:00 +0000")

# The About box names the same home page and carries the licence's text.
target_compile_definitions(torvane_widgets PRIVATE TORVANE_HOMEPAGE="${TORVANE_HOMEPAGE}")
qt_add_resources(torvane_widgets licence PREFIX /licence BASE ${Torvane_SOURCE_DIR}
                 FILES ${Torvane_SOURCE_DIR}/LICENSE)

install(TARGETS torvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install also drops the compilers' version notes, as Debian's own
# packages do; the package carries nothing a debugger or a user reads there.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/torvane\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ui/torvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# "Open With Torvane" on a folder, as file-manager actions rather than a MIME
# type of the desktop entry: an application that lists inode/directory can
# become the default for every folder, so that xdg-open on one starts
# Torvane. An action is offered beside the file manager's own and can never
# be a default. The first format is read by the file managers that follow
# the FileManager-Actions layout, the second by Nemo.
install(FILES ui/actions/torvane-add-folder.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/file-manager/actions)
install(FILES ui/actions/torvane-add-folder.nemo_action DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ui/icons/hicolor/${size}x${size}/torvane.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ui/icons/torvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

configure_file(ui/torvane.metainfo.xml.in ${CMAKE_BINARY_DIR}/org.torvane.Torvane.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/org.torvane.Torvane.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian keeps a package's copyright and its changelog in the package's
# documentation folder, and its manual page beside the others; texts are
# compressed the way its tools do it (no name or date in the gzip header, so
# builds match).
set(doc ${CMAKE_INSTALL_DATADIR}/doc/torvane)
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${doc})
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc})
configure_file(packaging/torvane.1 ${CMAKE_BINARY_DIR}/packaging/torvane.1 @ONLY)
execute_process(COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/torvane.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/torvane.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/torvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_VENDOR "The Torvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps CoffeeScript sources compiled while you edit them")
# Debian shows the description as it stands, so it is wrapped here.
set(CPACK_PACKAGE_DESCRIPTION "Torvane watches a list of folders and compiles every CoffeeScript source
in them that is new or saved since it last looked, with the CoffeeScript
compiler under Node. Every outcome is a line in its log window and a desktop
notification; failures beep and stay on screen with the compiler's message.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY torvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build folder; the package carries the program.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TORVANE_HOMEPAGE}")
# The libraries the program links are read off the binary; what Qt loads at
# run time is not linked: the X11 and Wayland platform plugins, and the TIFF
# writer the notification icons are sent with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-image-formats-plugins")
# The compiler Torvane runs for its users; any Node and compiler set in
# Preferences serve as well.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, coffeescript")
include(CPack)
