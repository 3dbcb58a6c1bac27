// Anchor of the precompiled Asio/Beast header (see CMakeLists.txt).
