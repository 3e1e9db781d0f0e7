// The poll loop: every interval, collect a `Snapshot`, judge it, refresh the optional
// language-model summary, publish the report and a history entry, and append a non-"ok" result
// to `findings.jsonl` in the data directory.
//
// The loop is one coroutine on the runtime's executor; collection and the model request run as
// jobs on the blocking pool and are awaited, so at most one of each runs at a time. One cycle
// (`poll_cycle`) is separate from the loop's timer so that it can be driven without waiting, and
// the decisions it makes are pure functions below. Nothing in a cycle ends the loop: a job that
// throws is a failed collection or a failed model request, and a cycle that fails in any other
// way is skipped; only running out of memory ends the program. The loop is the only writer of
// `SharedState`, and it takes the history lock and the report lock one after the other.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "clock.h"
#include "findings.h"
#include "shared_state.h"
#include "snapshot.h"

namespace kzr::guardian {

inline constexpr uint64_t LLM_REFRESH_SECS = 600;
inline constexpr uint64_t MIN_POLL_SECS = 5;
// The longest sleep: a larger interval would overflow the timer's duration.
inline constexpr uint64_t MAX_POLL_SECS = uint64_t{1} << 32;

inline constexpr std::string_view LLM_NOTE_DISABLED =
    "disabled (start with --ollama http://127.0.0.1:11434)";
inline constexpr std::string_view LLM_NOTE_ENABLED =
    "local model, advisory only \u2014 may be wrong; the rule findings are authoritative";

// What the loop carries from one cycle to the next; starts empty at every program start.
struct LoopState {
  std::string last_signature;  // rule signature of the last model request
  uint64_t last_llm_time = 0;  // Unix seconds when that request ended
  std::optional<std::string> llm_summary;
};

// The blocking jobs of a cycle. The real ones are `collect_blocking_task` and `ask_llm`.
using CollectJob = std::function<Snapshot(Args)>;
using AskJob = std::function<std::expected<std::string, std::string>(
    std::string url, std::string model, std::vector<Finding> findings, std::string overall)>;

// "ok" for no findings or info only, otherwise the word of the highest severity in the list.
[[nodiscard]] std::string_view overall_of(std::span<const Finding> findings);

// The findings' rule ids in order, joined with ","; empty for no findings.
[[nodiscard]] std::string rule_signature(std::span<const Finding> findings);

// True when the signature changed, or when `now` is more than `LLM_REFRESH_SECS` past the last
// request. A clock before 1970 (`now` 0) leaves only the signature test.
[[nodiscard]] bool should_ask_llm(std::string_view signature, std::string_view last_signature,
                                  uint64_t now, uint64_t last_llm_time);

// The report: advisory_only, checks, findings, generated_at, height, llm, llm_summary, network,
// overall. `height` is the status reply's height when it is an integer and `network` its network
// when it is a string, each null otherwise; `llm_summary` is taken from `llm` only when
// `--ollama` is set.
[[nodiscard]] json build_report(const Snapshot& snapshot, std::span<const Finding> findings,
                                std::string_view overall, const LoopState& llm, const Args& args);

// {"count":N,"overall":O,"time":T}.
[[nodiscard]] json history_entry(size_t count, std::string_view overall, uint64_t time);

// The compact {"findings":F,"overall":O,"time":T} and a line feed.
[[nodiscard]] std::string findings_line(std::span<const Finding> findings, std::string_view overall,
                                        uint64_t time);

// `interval`, but at least `MIN_POLL_SECS` and at most `MAX_POLL_SECS`.
[[nodiscard]] uint64_t poll_sleep_secs(uint64_t interval);

// One cycle: collect on `blocking`, judge, ask the model when due, append the findings line,
// push the history entry, replace the report. Returns the state for the next cycle. `clock` is
// read for the model schedule only (the snapshot carries its own time).
[[nodiscard]] boost::asio::awaitable<LoopState> poll_cycle(Args args,
                                                           std::shared_ptr<SharedState> shared,
                                                           LoopState state, UnixClock clock,
                                                           CollectJob collect, AskJob ask,
                                                           boost::asio::any_io_executor blocking);

// Cycles with the real jobs and the system clock, sleeping `poll_sleep_secs(args.interval)`
// between them and handing each cycle's freed memory back to the system; never returns.
[[nodiscard]] boost::asio::awaitable<void> poll_loop(Args args, std::shared_ptr<SharedState> shared,
                                                     boost::asio::any_io_executor blocking);

}  // namespace kzr::guardian
