# Window layout, loading overlay, toggle switch, message-box guard, style sheets and the
# compiled-in icons.
set(UI_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)

add_library(ui_widgets STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ui_loader_page.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui_loader_page.h
    ${CMAKE_CURRENT_LIST_DIR}/icons.cpp
    ${CMAKE_CURRENT_LIST_DIR}/icons.h
    ${CMAKE_CURRENT_LIST_DIR}/loading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loading.h
    ${CMAKE_CURRENT_LIST_DIR}/toggle_button.cpp
    ${CMAKE_CURRENT_LIST_DIR}/toggle_button.h
    ${CMAKE_CURRENT_LIST_DIR}/sidebar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sidebar.h
    ${CMAKE_CURRENT_LIST_DIR}/styles.h
    ${CMAKE_CURRENT_LIST_DIR}/style_text.h
    ${CMAKE_CURRENT_LIST_DIR}/dialog_guard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_guard.h
    ${UI_RESOURCES_DIR}/resources.qrc)
set_target_properties(ui_widgets PROPERTIES AUTOMOC ON AUTORCC ON)
target_link_libraries(ui_widgets PUBLIC Qt6::Widgets Qt6::Gui Qt6::Core)
# The icon loader logs its failures through the front end's log.
target_link_libraries(ui_widgets PRIVATE ui_core)

# The login page loads its eye icons from the working directory; the widget tests and the
# installed program get them from here.
set(UI_WORKDIR_IMAGES ${UI_RESOURCES_DIR}/workdir CACHE INTERNAL
    "Folder of the front end's working-directory files")
set(UI_WORKDIR_FILES
    eye_off.png
    eye_open.png
    image/show_hide_pass.png
    CACHE INTERNAL "The front end's working-directory files, relative to UI_WORKDIR_IMAGES")

# Redraws the committed icon files: cmake --build <dir> --target ui_icons
add_executable(ui_make_icons EXCLUDE_FROM_ALL ${UI_RESOURCES_DIR}/tools/make_icons.cpp)
target_link_libraries(ui_make_icons PRIVATE Qt6::Gui)
add_custom_target(ui_icons
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            $<TARGET_FILE:ui_make_icons> ${UI_RESOURCES_DIR}
    DEPENDS ui_make_icons
    COMMENT "Drawing the front end's icons"
    VERBATIM)
