// A module for the loader's tests. Like the program's own modules it takes a symbol from the
// program that carries it.
extern "C" int tessery_fixture_base();

extern "C" int tessery_fixture_answer() { return tessery_fixture_base() + 1; }
