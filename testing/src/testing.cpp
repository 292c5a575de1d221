// Shared test fixtures live beside this file.
namespace qorvane::testing {}
