# The Windows zip: `cpack` in the Windows build directory (scripts/build-windows.sh runs it)
# gives qvx-companion-<version>-win64.zip, holding qvx-companion.exe and README-windows.txt
# on what goes beside it.
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README-windows.txt
               ${CMAKE_BINARY_DIR}/packaging/README-windows.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/packaging/README-windows.txt DESTINATION .)
set_target_properties(qvx-companion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The program goes to the top of the zip, not to bin/.
install(TARGETS qvx-companion RUNTIME DESTINATION . COMPONENT windows)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qvx-companion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME qvx-companion-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
