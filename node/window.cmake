# The tile window of the real node: freeglut on X11 with OpenGL.
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)
find_package(GLUT REQUIRED)
find_package(X11 REQUIRED)

set(PAVIX_WINDOW_SOURCES window.cpp window_draw.cpp wall_settings.cpp)
set(PAVIX_WINDOW_LIBRARIES GLUT::GLUT OpenGL::GL OpenGL::GLX X11::X11)
