// The platform layer of this build: Linux stand-ins, one file per facility.
namespace qorvane::platform {}
