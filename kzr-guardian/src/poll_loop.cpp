/*
 * Runs the monitor's periodic cycle. poll_loop wakes on a steady timer and calls poll_cycle.
 * poll_cycle runs collection on the blocking pool through on_pool, judges the snapshot with
 * run_rules, and asks the model only when due. It then appends a findings line, pushes a history
 * entry and replaces the report in SharedState. LoopState is passed into each cycle by value and
 * handed back, so the model schedule survives from cycle to cycle without shared mutable state.
 * Every exception except bad_alloc is absorbed, first around each job and then around each cycle;
 * bad_alloc climbs to the co_spawn handler, which rethrows it.
 */
#include "poll_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "collect.h"
#include "json_read.h"
#include "line_file.h"
#include "llm.h"
#include "process_resources.h"
#include "rules.h"

namespace kzr::guardian {
namespace {

namespace asio = boost::asio;

// Joined to args.data_dir; poll_cycle appends one line to it for each cycle whose overall word is
// not "ok".
constexpr std::string_view FINDINGS_FILE = "findings.jsonl";

// Wraps a plain function in a coroutine so co_spawn can start it on another executor; the job body
// runs only when the coroutine is started there, not when it is created.
template <typename Result>
asio::awaitable<Result> call_job(std::function<Result()> job) {
  co_return job();
}

// Runs `job` on the pool and resumes on the caller's executor with its result, or rethrows what
// the job threw.
template <typename Result>
asio::awaitable<Result> on_pool(asio::any_io_executor pool, std::function<Result()> job) {
  // Creating the awaitable does not run the job yet; it first runs inside the co_spawn below, on a
  // pool thread.
  auto task = call_job<Result>(std::move(job));
  // With use_awaitable the result, or the job's exception, is delivered back on this coroutine's
  // executor, so the rest of the cycle never runs on the blocking pool.
  co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

// The description of a job that ended with an exception (other than running out of memory,
// which the caller lets through).
std::string describe(const std::exception_ptr& failure) {
  // Rethrowing is the only way to read the message out of an exception_ptr; anything not derived
  // from std::exception gets the fixed text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// For example, the error "HTTP status 500" becomes "(LLM unavailable: HTTP status 500)". This text
// is stored as the summary, so the report shows why no summary came.
std::string unavailable(std::string_view error) {
  return fmt::format("(LLM unavailable: {})", error);
}

// The report copies from the status reply only what the node writes there: a height (an
// integer) and a network name (a string). Anything else is null, so that what the report keeps
// and serves to every reader stays small whatever the node sends.
json status_height(const Snapshot& snapshot) {
  // A snapshot without a status reply (node unreachable) gives null height.
  if (!snapshot.status) return nullptr;
  // height_or_null decides what counts as a height; anything it rejects is served as null rather
  // than copied.
  const json* height = height_or_null(member(*snapshot.status, "height"));
  return height != nullptr ? *height : json(nullptr);
}

json status_network(const Snapshot& snapshot) {
  if (!snapshot.status) return nullptr;
  const json* network = member(*snapshot.status, "network");
  // A network that is present but not a string, such as a number or an object, is dropped to null
  // so the report never carries an arbitrary node value.
  return network != nullptr && network->is_string() ? *network : json(nullptr);
}

// Takes its arguments by value to match the AskJob signature; the vector converts to the span that
// ask_llm expects.
std::expected<std::string, std::string> ask_llm_job(std::string url, std::string model,
                                                    std::vector<Finding> findings,
                                                    std::string overall) {
  return ask_llm(url, model, findings, overall);
}

}  // namespace

std::string_view overall_of(std::span<const Finding> findings) {
  // No findings at all means "ok" without consulting overall_word.
  if (findings.empty()) return "ok";
  // max_element with a strict less-than returns the first finding of the highest severity; only
  // its severity is used, so ties do not matter.
  const auto highest =
      std::max_element(findings.begin(), findings.end(),
                       [](const Finding& a, const Finding& b) { return a.severity < b.severity; });
  return overall_word(highest->severity);
}

std::string rule_signature(std::span<const Finding> findings) {
  std::string signature;
  // Example: findings for "reorg" then "disk_low" give "reorg,disk_low". A repeated rule repeats
  // in the string, so two disk_low findings differ from one, and a change of order also changes
  // the signature.
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) signature += ',';
    signature += findings[i].rule;
  }
  return signature;
}

bool should_ask_llm(std::string_view signature, std::string_view last_signature, uint64_t now,
                    uint64_t last_llm_time) {
  // Any change in which rules fired asks again at once, whatever the time since the last request.
  if (signature != last_signature) return true;
  // now > last_llm_time keeps the unsigned subtraction from wrapping when the clock steps back.
  // Example: last 1000, now 1601 gives 601 > 600, so ask; now 1600 does not; now 900 waits until
  // the clock passes 1600 again.
  return now != 0 && now > last_llm_time && now - last_llm_time > LLM_REFRESH_SECS;
}

json build_report(const Snapshot& snapshot, std::span<const Finding> findings,
                  std::string_view overall, const LoopState& llm, const Args& args) {
  const bool enabled = args.ollama.has_value();
  json summary = nullptr;
  // A summary kept in LoopState is left out of the report unless --ollama is set.
  if (enabled && llm.llm_summary) summary = *llm.llm_summary;
  // Each checks flag records only whether the collector obtained that reply, not whether it looked
  // healthy.
  return json{
      {"advisory_only", true},
      {"checks", json{{"admin_api", snapshot.overview.has_value()},
                      {"events", snapshot.events.has_value()},
                      {"exchange", snapshot.exchange_overview.has_value()},
                      {"system", snapshot.system.has_value()}}},
      {"findings", finding_to_json(findings)},
      {"generated_at", snapshot.time},
      {"height", status_height(snapshot)},
      {"llm", json{{"enabled", enabled},
                   {"model", args.model},
                   {"note", enabled ? LLM_NOTE_ENABLED : LLM_NOTE_DISABLED}}},
      {"llm_summary", std::move(summary)},
      {"network", status_network(snapshot)},
      {"overall", overall},
  };
}

json history_entry(size_t count, std::string_view overall, uint64_t time) {
  return json{{"count", count}, {"overall", overall}, {"time", time}};
}

std::string findings_line(std::span<const Finding> findings, std::string_view overall,
                          uint64_t time) {
  // The text comes out compact, and the line feed makes each call one record of a line-per-JSON
  // file.
  return to_json_text(
             json{{"findings", finding_to_json(findings)}, {"overall", overall}, {"time", time}}) +
         '\n';
}

uint64_t poll_sleep_secs(uint64_t interval) {
  // Example: interval 0 sleeps 5 s, 60 sleeps 60 s, and 2^40 sleeps 2^32 s.
  return std::clamp(interval, MIN_POLL_SECS, MAX_POLL_SECS);
}

asio::awaitable<LoopState> poll_cycle(Args args, std::shared_ptr<SharedState> shared,
                                      LoopState state, UnixClock clock, CollectJob collect,
                                      AskJob ask, asio::any_io_executor blocking) {
  Snapshot snapshot;
  // The lambda holds its own copy of args, so the job on the pool thread does not read the
  // coroutine's parameter while the coroutine is suspended.
  std::function<Snapshot()> collection = [collect = std::move(collect), args] {
    return collect(args);
  };
  try {
    snapshot = co_await on_pool(blocking, std::move(collection));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // A collection that ended abnormally is judged as the default snapshot: the node did not
    // answer.
    snapshot = Snapshot{};
  }

  // The same findings feed the overall word, the signature, the model prompt, the report and the
  // findings line, so they all agree within one cycle.
  const std::vector<Finding> findings = run_rules(snapshot);
  const std::string overall(overall_of(findings));
  const std::string signature = rule_signature(findings);

  // The clock is read for the model schedule only when --ollama is set; otherwise the model state
  // stays as it started.
  if (args.ollama &&
      should_ask_llm(signature, state.last_signature, clock(), state.last_llm_time)) {
    using Answer = std::expected<std::string, std::string>;
    // The lambda owns the URL, model, overall word and the list clone_findings returns, so the job
    // keeps its own inputs while it runs on the pool and this coroutine waits.
    std::function<Answer()> question = [ask = std::move(ask), url = *args.ollama,
                                        model = args.model, copies = clone_findings(findings),
                                        overall] { return ask(url, model, copies, overall); };
    std::string summary;
    try {
      Answer answer = co_await on_pool(blocking, std::move(question));
      // An error answer is stored like a real summary, so a failing server also updates the
      // signature and time below and is tried again only after the rules change or 600 s pass.
      summary = answer ? std::move(*answer) : unavailable(answer.error());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      summary = unavailable(describe(std::current_exception()));
    }
    state.llm_summary = std::move(summary);
    state.last_signature = signature;
    // The clock is read again after the request ended, so the refresh interval counts from the end
    // of a request that may take up to the model time-out.
    state.last_llm_time = clock();
  }

  json report = build_report(snapshot, findings, overall, state, args);
  // Cycles judged "ok" leave no line in the findings file, though they still add a history entry.
  if (overall != "ok") {
    // Stamped with the snapshot's time rather than the clock, matching the report's generated_at.
    append_line(args.data_dir / FINDINGS_FILE, findings_line(findings, overall, snapshot.time));
  }
  // History and report are two separate updates; a reader between them can see the new history
  // entry beside the previous report.
  shared->push_history(history_entry(findings.size(), overall, snapshot.time));
  shared->replace_report(std::move(report));
  co_return state;
}

asio::awaitable<void> poll_loop(Args args, std::shared_ptr<SharedState> shared,
                                asio::any_io_executor blocking) {
  // The timer runs on the loop's own executor, the io_context, not on the blocking pool.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  LoopState state;
  for (;;) {
    try {
      state = co_await poll_cycle(args, shared, state, system_unix_seconds, collect_blocking_task,
                                  ask_llm_job, blocking);
    } catch (const std::bad_alloc&) {
      // Only bad_alloc escapes the loop; the coroutine then ends and the co_spawn handler rethrows
      // it.
      throw;
    } catch (...) {
      // Only a fault of the monitor itself gets here; that cycle is lost, the next one runs.
    }
    // The cycle's replies are freed by now; what they took goes back before the next cycle.
    release_free_memory();
    timer.expires_after(std::chrono::seconds(poll_sleep_secs(args.interval)));
    // as_tuple turns a failed or cancelled wait into a returned error code instead of an
    // exception; the code is ignored and the next cycle starts.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kzr::guardian
