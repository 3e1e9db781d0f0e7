// Fuzz harness of the HTTP API's input readers: the JSON body reader for every body type and the
// query reader for every query type. Arbitrary bytes must come back as a record or as a refusal
// of the right status and shape; a crash, a sanitizer report or a broken invariant (checked here,
// ending the process) is a finding.
//
// The same function is linked into the libFuzzer target (`engine.cpp`, built with clang) and into
// the corpus replay test of the default suite, so every committed corpus file is checked by both.
//
// Input layout: one selector byte (taken mod 9: the body types SubmitTx, Submit, MineStart,
// PeerAddr, PeerId, then the query types BlocksQuery, EmissionQuery, TemplateQuery, EventsQuery),
// then the body or query text.
//
// Invariants: a refused body is 400 or 422 with its prefix and ends " at line L column C", L and C
// inside the text; a refused query is 400 with its prefix; an accepted body holds UTF-8 texts and
// reads back to the same record from its own JSON form.
#pragma once

#include <cstdint>
#include <span>

namespace kzr::node::fuzz {

void fuzz_http_input(std::span<const uint8_t> data);

}  // namespace kzr::node::fuzz
