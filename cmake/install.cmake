# What `cmake --install` (and so the Debian packages) puts beside the
# programs: services, completions, manual pages, the app's metadata.
include(GNUInstallDirs)

# Debian 12 keeps system units under /lib; elsewhere they follow the prefix.
set(FWK_SYSTEMD_SYSTEM_DIR lib/systemd/system CACHE STRING "where the relay's system unit goes")
set(FWK_SYSTEMD_USER_DIR lib/systemd/user CACHE STRING "where fwkd's user unit goes")

configure_file(data/systemd/fwkd.service.in systemd/fwkd.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/systemd/fwkd.service DESTINATION ${FWK_SYSTEMD_USER_DIR})
if(TARGET fwk-relayd)
  configure_file(data/systemd/fwk-relayd.service.in systemd/fwk-relayd.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/fwk-relayd.service DESTINATION ${FWK_SYSTEMD_SYSTEM_DIR})
  install(FILES data/systemd/fwk-relayd.default DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default
          RENAME fwk-relayd)
endif()

install(FILES data/completions/fwk.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME fwk)
install(FILES data/completions/_fwk DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES data/completions/fwk.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

if(TARGET framewick)
  install(FILES data/app.fwk.Framewick.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# The web UI's bundle drops the copyright notices of the packages in it;
# they go beside the programs that embed it.
if(TARGET fwk_assets)
  set(notices ${CMAKE_BINARY_DIR}/web-ui-notices)
  add_custom_command(OUTPUT ${notices}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND=${FWK_FRONTEND} -DOUT=${notices} -P ${PROJECT_SOURCE_DIR}/cmake/notices.cmake
    DEPENDS ${FWK_FRONTEND}/package.json ${FWK_FRONTEND}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/notices.cmake
    COMMENT "Gathering the web UI's copyright notices"
    VERBATIM)
  add_custom_target(fwk_notices ALL DEPENDS ${notices})
  # After the page's build has installed the packages; naming its stamp
  # instead would copy its rule into this target.
  add_dependencies(fwk_notices fwk_assets)
  install(FILES ${notices} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# Manual pages from each program's own --help and --version, so that the two
# cannot drift apart.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(pages)
  foreach(entry "fwk|the Framewick command line" "fwkd|the Framewick daemon"
                "fwk-relayd|the relay service of Framewick teams" "framewick|the Framewick desktop app")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --source=Framewick
              --name=${summary} --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Writing the manual page of ${program}"
      VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(fwk_manpages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no manual pages")
endif()
