/*
 * Serves mining over HTTP: block templates and solution submission for external miners, plus admin
 * endpoints that report on, start and stop the built-in miner. A template request builds a block,
 * draws a job id and holds the header and transactions in MiningJobs. A submission looks the job
 * up, sets its nonce and passes the block to external_block_job. Admin handlers need the client
 * address and must pass admin_refusal, and work on the store or miner runs through
 * respond_blocking.
 */
#include "kzr/node/rpc/mining_routes.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "admin_access.h"
#include "kzr/core/target.h"
#include "kzr/crypto/hex.h"
#include "kzr/node/chain_driver.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/system_info.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

using nlohmann::json;

std::string target_hex(uint32_t bits) {
  const auto target = core::bits_to_target(bits);
  // A bits value with no valid target is reported as 64 zero digits instead of failing the
  // template.
  return target ? u256_hex(*target) : std::string(64, '0');
}

json mining_template_json(const BlockTemplate& block_template, uint64_t job_id) {
  const core::BlockHeader& header = block_template.block.header;
  // The reward is the output total of the first transaction, so the template must hold at least
  // one; it is null when output_sum yields nothing.
  const auto reward = output_sum(block_template.block.txs.front());
  return json{
      {"algorithm", kMiningAlgorithm},
      {"bits", bits_hex(header.bits)},
      {"fees", block_template.fees},
      {"header_hex", crypto::to_hex(core::encode_header(header))},
      {"height", header.height},
      {"job_id", job_id},
      {"nonce_offset", kNonceOffset},
      {"reward", reward ? json(*reward) : json(nullptr)},
      {"seed_key", block_template.seed_hash.to_hex()},
      {"target", target_hex(header.bits)},
  };
}

json mining_submit_json(const storage::AcceptOutcome& outcome) {
  using Kind = storage::AcceptOutcome::Kind;
  // Acceptance covers both a new tip and a side-chain block; every other outcome kind is reported
  // as not accepted, with its debug text in result.
  return json{{"accepted", outcome.kind == Kind::SideChain || outcome.kind == Kind::NewTip},
              {"result", storage::debug_accept_outcome(outcome)}};
}

float clamp_max_temp_c(float celsius) {
  // The negated test also catches NaN, so any value that is not at least 50 becomes 50, and the
  // result always lies between 50 and 100.
  if (!(celsius >= 50.0f)) celsius = 50.0f;
  if (celsius > 100.0f) celsius = 100.0f;
  return celsius;
}

CoinbaseRewards coinbase_rewards(std::span<const consensus::UtxoRecord> utxos, uint64_t next_height,
                                 uint64_t maturity) {
  CoinbaseRewards rewards;
  for (const auto& [out_point, entry] : utxos) {
    if (!entry.coinbase) continue;
    uint64_t& sum =
        next_height >= saturating_add(entry.height, maturity) ? rewards.mature : rewards.immature;
    // Sums saturate instead of wrapping.
    sum = saturating_add(sum, entry.out.value);
  }
  return rewards;
}

HttpResponse mining_template_response(Node& node, MiningJobs& jobs, const core::Address& payout) {
  auto block_template = build_block_template(node, payout.lock(), kExternalMinerTag);
  if (!block_template) return api_error(500, std::move(block_template.error()));
  const auto job_id = jobs.draw_job_id();
  if (!job_id) return api_error(500, crypto::to_string(job_id.error()));
  // The reply is built before the transactions are moved into the held job, since
  // mining_template_json reads the first transaction.
  const json reply = mining_template_json(*block_template, *job_id);
  jobs.hold(*job_id, MiningJob{.transactions = std::move(block_template->block.txs),
                               .header = block_template->block.header});
  return json_response(reply);
}

std::expected<json, storage::StoreError> admin_mining_json(Node& node) {
  json status;
  std::optional<core::Address> payout;
  {
    const auto miner = node.miner.lock();
    status = miner->status_json();
    payout = miner->address;
  }
  if (payout) {
    const auto context = storage::next_block_context(*node.chain);
    if (!context) return std::unexpected(context.error());
    const auto utxos = storage::utxos_by_lock(*node.chain, payout->hash);
    if (!utxos) return std::unexpected(utxos.error());
    const CoinbaseRewards rewards =
        coinbase_rewards(*utxos, context->height, node.chain->params().coinbase_maturity);
    status["rewards_immature"] = rewards.immature;
    status["rewards_mature"] = rewards.mature;
  }
  status["cpu_threads_available"] = logical_processor_count();
  return status;
}

json start_mining(Node& node, const MineStart& request, const core::Address& payout) {
  // Any mode other than "fast", including none, starts the light miner; threads default to 1 and
  // duty to 100 percent.
  const MinerMode mode = request.mode == "fast" ? MinerMode::Fast : MinerMode::Light;
  const auto miner = node.miner.lock();
  // The temperature cap is changed only when one was sent, and before start; otherwise the
  // previous cap stays.
  if (request.max_temp_c) miner->max_temp_c = clamp_max_temp_c(*request.max_temp_c);
  miner->start(payout, request.threads.value_or(1), request.duty_percent.value_or(100), mode);
  // The event reports the miner's own thread count and duty after start, rather than the requested
  // values.
  node.events.push("info", "mining_started",
                   fmt::format("mining started by user: {} thread(s), {}%", miner->threads,
                               unsigned{miner->duty_percent}),
                   json{{"address", request.address},
                        {"duty", unsigned{miner->duty_percent}},
                        {"threads", miner->threads}});
  return miner->status_json();
}

json stop_mining(Node& node) {
  const auto miner = node.miner.lock();
  miner->stop();
  node.events.push_str("info", "mining_stopped", "mining stopped by user", json::object());
  return miner->status_json();
}

// --- Handlers --------------------------------------------------------------------------------

asio::awaitable<HttpResponse> handle_mining_template(ApiContext context, HttpRequest request) {
  auto query = query_string<TemplateQuery>(request);
  // A bad or missing query parameter is rejected before the payout address is parsed for the
  // configured network.
  if (!query) co_return std::move(query.error());
  const auto payout = core::parse_address_on(query->address, context.node->config.network);
  if (!payout) co_return api_error(400, core::to_string(payout.error()));
  auto job = [node = context.node, state = context.state, payout = *payout] {
    return mining_template_response(*node, state->mining_jobs, payout);
  };
  co_return co_await respond_blocking(*context.node->runtime.blocking, std::move(job));
}

asio::awaitable<HttpResponse> handle_mining_submit(ApiContext context, HttpRequest request) {
  auto submit = json_body<Submit>(request);
  if (!submit) co_return std::move(submit.error());
  auto job = context.state->mining_jobs.find(submit->job_id);
  if (!job) co_return api_error(400, std::string(kUnknownJob));
  // The block is rebuilt from the held copy with only the nonce replaced, so the same job can be
  // submitted again with another nonce.
  core::Block block{.header = job->header, .txs = std::move(job->transactions)};
  block.header.nonce = submit->nonce;
  const auto outcome = co_await external_block_job(context.node, std::move(block));
  if (!outcome) co_return api_error(500, join_error_fmt(outcome.error()));
  co_return json_response(mining_submit_json(*outcome));
}

asio::awaitable<HttpResponse> handle_admin_mining(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  // The client address is fetched first since admin_refusal takes it, and a missing one is
  // answered with 500.
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);
  auto job = [node = context.node] {
    auto status = admin_mining_json(*node);
    if (!status) return api_error(500, storage::store_error_fmt(status.error()));
    return json_response(*status);
  };
  co_return co_await respond_blocking(*context.node->runtime.blocking, std::move(job));
}

asio::awaitable<HttpResponse> handle_admin_mining_start(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  auto body = json_body<MineStart>(request);
  // Body rejections are returned before admin_refusal runs.
  if (!body) co_return std::move(body.error());
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);
  const auto payout = core::parse_address_on(body->address, context.node->config.network);
  if (!payout) co_return api_error(400, core::to_string(payout.error()));
  // The parsed body and payout are moved into the job, which calls start_mining through
  // respond_blocking.
  auto job = [node = context.node, body = std::move(*body), payout = *payout] {
    return json_response(start_mining(*node, body, payout));
  };
  co_return co_await respond_blocking(*context.node->runtime.blocking, std::move(job));
}

asio::awaitable<HttpResponse> handle_admin_mining_stop(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);
  auto job = [node = context.node] { return json_response(stop_mining(*node)); };
  co_return co_await respond_blocking(*context.node->runtime.blocking, std::move(job));
}

}  // namespace kzr::node::rpc
