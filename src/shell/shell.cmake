# The page embedded into the program: the built interface (ui/dist). Until the interface has been
# built, a small stand-in page from tests/e2e keeps the window usable and testable.
set(QUELLORA_UI_DIST "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH "Directory of the built web interface to embed")
# Watched so that building the interface later re-runs this choice.
file(GLOB QUELLORA_UI_DIST_WATCH CONFIGURE_DEPENDS ${QUELLORA_UI_DIST}/*)
if(EXISTS ${QUELLORA_UI_DIST}/index.html)
  set(QUELLORA_EMBEDDED_PAGE ${QUELLORA_UI_DIST})
else()
  message(WARNING "${QUELLORA_UI_DIST}/index.html not found: embedding the stand-in page of tests/e2e")
  set(QUELLORA_EMBEDDED_PAGE ${CMAKE_SOURCE_DIR}/tests/e2e/fixture-page)
endif()
quellora_embed_tree(ui_assets ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp ${QUELLORA_EMBEDDED_PAGE})
target_sources(quellora_shell PRIVATE ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
