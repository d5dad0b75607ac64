# The program's icon: ui/mark.svg rendered with rsvg-convert at the six sizes of its icon,
# embedded into kestrin_portable, and installed into the hicolor icon theme under the program's
# identifier. KESTRIN_ICON=OFF builds a program without an icon (its start stops at the tray).
option(KESTRIN_ICON "Embed the program's icon" ON)
set(icon_sizes 16 24 32 48 64 256)
set(icon_build_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(icon_images_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon_images.cpp)
set(icon_pairs "")
set(icon_pngs "")
if(KESTRIN_ICON)
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  foreach(size IN LISTS icon_sizes)
    set(png ${icon_build_dir}/${size}x${size}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_build_dir}
      COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png
              --output ${png} ${PROJECT_SOURCE_DIR}/ui/mark.svg
      DEPENDS ${PROJECT_SOURCE_DIR}/ui/mark.svg
      COMMENT "Rendering the ${size} px icon"
      VERBATIM)
    list(APPEND icon_pairs "${size}=${png}")
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps
            RENAME com.kestrin.desktop.png)
  endforeach()
endif()
list(JOIN icon_pairs "|" icon_pairs_arg)
add_custom_command(
  OUTPUT ${icon_images_cpp}
  COMMAND ${CMAKE_COMMAND} "-DIMAGES=${icon_pairs_arg}" -DOUTPUT=${icon_images_cpp}
          -P ${PROJECT_SOURCE_DIR}/icons/embed_icons.cmake
  DEPENDS ${icon_pngs} ${PROJECT_SOURCE_DIR}/icons/embed_icons.cmake
  COMMENT "Embedding the icon images"
  VERBATIM)
target_sources(kestrin_portable PRIVATE ${icon_images_cpp})
