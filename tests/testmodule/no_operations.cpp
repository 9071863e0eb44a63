// A shared library that is no module: it lacks get_zorb_operations, so the
// module manager must refuse it after opening it.
extern "C" __attribute__((visibility("default"))) int zorb_test_not_a_module(void) { return 0; }
