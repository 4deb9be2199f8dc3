// A library named like the engine library that lacks its entry point.
extern "C" int QvVersion() { return 1; }
