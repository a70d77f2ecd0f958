// The translation unit the tests' precompiled header is built from
// (tests/CMakeLists.txt); it has nothing of its own.
