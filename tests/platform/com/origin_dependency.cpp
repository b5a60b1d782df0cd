// A private dependency of the origin test module, found beside it through
// RPATH $ORIGIN only.
extern "C" __attribute__((visibility("default"))) int OriginDependencyAnswer() {
  return 42;
}
