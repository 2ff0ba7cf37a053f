// A shared object without qevmain, for the runner's tests.
extern "C" __attribute__((visibility("default"))) int not_qevmain() { return 0; }
