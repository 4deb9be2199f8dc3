// A small shared object that the library tests load as "layer_probe.dll".
extern "C" __attribute__((visibility("default"))) int LayerProbeAnswer() { return 42; }
