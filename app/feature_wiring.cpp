#include "app/feature_wiring.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/base_commands.hpp"
#include "app/commands/bindings_view.hpp"
#include "app/commands/camera_host.hpp"
#include "app/commands/diag_commands.hpp"
#include "app/commands/dim_measure_commands.hpp"
#include "app/commands/dim_records_commands.hpp"
#include "app/commands/identity_commands.hpp"
#include "app/commands/pairing_commands.hpp"
#include "app/commands/printer_commands.hpp"
#include "app/commands/scale_commands.hpp"
#include "app/commands/selfcheck_commands.hpp"
#include "app/commands/station_unbind.hpp"
#include "app/commands/update_commands.hpp"
#include "app/updater/download_install.hpp"
#include "app/updater/launch_bookkeeping.hpp"
#include "app/updater/remote_upgrade.hpp"
#include "app/updater/updater_shared.hpp"
#include "app/updater/updater_startup.hpp"
#include "app/version_change.hpp"
#include "core/cloud/bindings_sync.hpp"
#include "core/cloud/claim.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/cloud/identity.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/printer/discovery.hpp"
#include "core/devices/printer/spooler_transport.hpp"
#include "core/diag/diag_identity.hpp"
#include "core/diag/diag_report.hpp"
#include "core/diag/log_pull.hpp"
#include "core/dimensioning/api_actions.hpp"
#include "core/dimensioning/cloud_api/queue_flush.hpp"
#include "core/dimensioning/cloud_api/status_report.hpp"
#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/jobs/dual_calibration.hpp"
#include "core/dimensioning/jobs/measure_dual.hpp"
#include "core/dimensioning/jobs/measure_job.hpp"
#include "core/dimensioning/jobs/pad_calibration.hpp"
#include "core/dimensioning/methods.hpp"
#include "core/edge/automation_engine.hpp"
#include "core/edge/cloud_jobs.hpp"
#include "core/edge/dimension_requests.hpp"
#include "core/edge/wes_worker.hpp"
#include "core/frame_pipe/frame_pipe.hpp"
#include "core/frame_pipe/frame_roster.hpp"
#include "core/hub/edge_state.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/live/live_claim_loop.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "core/live/live_manager.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/live/live_report.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/api_actions.hpp"
#include "core/lumetra/cloud_sync/check_plans.hpp"
#include "core/lumetra/cloud_sync/cloud_tick.hpp"
#include "core/lumetra/cloud_sync/keyframe_jobs.hpp"
#include "core/lumetra/recorder/recorder_fleet.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/status_rows/recorder_status_row.hpp"
#include "core/lumetra/supervisor.hpp"
#include "core/standalone/standalone_supervisor.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/station/reconcile.hpp"
#include "core/station/sync_table_signal.hpp"
#include "core/station/upgrade.hpp"
#include "core/vision/cloud_sync/vision_loops.hpp"
#include "core/vision/cloud_sync/vision_sync.hpp"
#include "core/vision/cloud_sync/vision_sync_task.hpp"
#include "core/vision/detectors/vision_models.hpp"
#include "core/vision/detectors/yolox_backend.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/workers/detect_actions.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_detect_worker.hpp"
#include "core/ws/actions/hub_binding_actions.hpp"
#include "core/ws/actions/pair_actions.hpp"
#include "core/ws/actions/printer_actions.hpp"
#include "core/ws/actions/scale_actions.hpp"

namespace corvane::app {

namespace {

// How the program's prints reach the printers: the real USB layer and clock, and the print spooler.
devices::PrinterContext printer_context() {
  return devices::PrinterContext{.spooler = devices::spooler_printing_transport()};
}

// A family that cannot register is a programming error; the rest of the API still serves.
void check_registered(const Status& status, std::string_view family) {
  if (!status)
    logging::Logger("quillory_corvane").error("本地 API 动作注册失败（{}）: {}", family, status.error().text);
}

// The identity view's recorder: the cloud camera's station and name, and the cloud recording switch
// (running only when set and on), each read under its own lock of the main runtime.
class LumetraRecorderReader final : public RecorderStatusReader {
 public:
  explicit LumetraRecorderReader(std::shared_ptr<lumetra::LumetraRuntime> runtime) : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<std::optional<RecorderStation>> station_record() const override {
    const std::optional<lumetra::CloudCamera> camera = co_await runtime_->cloud_camera();
    if (!camera) co_return std::nullopt;
    co_return RecorderStation{camera->station_name, camera->name};
  }

  boost::asio::awaitable<std::uint8_t> run_flag() const override {
    const std::optional<bool> on = co_await runtime_->cloud_recording_switch();
    co_return on.value_or(false) ? 1 : 0;
  }

 private:
  std::shared_ptr<lumetra::LumetraRuntime> runtime_;
};

}  // namespace

std::shared_ptr<dimensioning::MethodTable> dimensioning_methods() {
  auto table = std::make_shared<dimensioning::MethodTable>();
  const std::pair<std::string_view, dimensioning::MethodHandler> handlers[] = {
      {"dimensioning.measure", dimensioning::parse_measure_params},
      {"dimensioning.measure_live", dimensioning::validate_measure_request},
      {"dimensioning.measure_dual", dimensioning::parse_measure_dual_params},
      {"dimensioning.calibrate", dimensioning::parse_calibrate_params},
      {"dimensioning.calibrate_live", dimensioning::parse_calibrate_live_params},
      {"dimensioning.calibrate_dual", dimensioning::dimensioning_dual_calibration_job},
      {"dimensioning.pad_calibrate", dimensioning::parse_pad_calibrate_params},
      {"dimensioning.pad_calibrate_live", dimensioning::parse_pad_calibrate_live_params},
  };
  for (const auto& [name, handler] : handlers) check_registered(table->register_method(name, handler), "dimensioning");
  check_registered(table->register_method("dimensioning.flush_queue",
                                          [](std::shared_ptr<hub::HubState> state, ws::WsRequest request) {
                                            return dimensioning::dimensioning_upload_job(std::move(state),
                                                                                         std::move(request.id));
                                          }),
                   "dimensioning");
  return table;
}

ws::WsHooks set_hub_parts(hub::HubState& hub, ws::WsHooks hooks) {
  hub.diag.set(std::make_shared<diag::DiagPart>());
  // Every subsystem's diagnostics go to the journal unless the caller brings its own sink.
  if (!hooks.submit_diagnostic) {
    hooks.submit_diagnostic = [state = &hub](records::DiagEvent event) {
      return diag::submit_diag_event(*state, std::move(event));
    };
  }
  cloud::ReportHooks reports;
  reports.build_live_status_report = live::live_status_report_builder(hub);
  reports.dim_status_report = [](const config::HubConfig& config, WallTime now) {
    auto built = dimensioning::dim_status_report(config, now);
    return cloud::DimStatusReport{std::move(built.message), built.fingerprint};
  };
  cloud::ChannelHooks channel;
  channel.poll_print_jobs = [](std::shared_ptr<hub::HubState> state, cloud::RestClient rest,
                               std::vector<cloud::PrinterCloudMapping> mappings) {
    return edge::poll_print_jobs(std::move(state), std::move(rest), std::move(mappings), printer_context());
  };
  channel.execute_print_job = [](std::shared_ptr<hub::HubState> state, cloud::RestClient rest,
                                 std::vector<cloud::PrinterCloudMapping> mappings, nlohmann::json record) {
    return edge::execute_print_job(std::move(state), std::move(rest), std::move(mappings), std::move(record),
                                   printer_context());
  };
  channel.sync_fallback_interval_secs = [] {
    return live::sync_fallback_interval_secs(live::current_live_debug_params());
  };
  hub.cloud.set(std::make_shared<cloud::CloudPart>(hooks.submit_diagnostic, cloud::built_in_default_api_base(),
                                                   std::move(reports), std::move(channel)));
  // The push self-test reports through the cloud part's diagnostics.
  live::LiveGatewayOptions gateway_options;
  gateway_options.clock = hub.clock_ptr();
  hub.live_gateway.set(std::make_shared<live::LiveGateway>(hub.cloud.get()->submit_diagnostic(), gateway_options));
  hub.live_peer.set(std::make_shared<live::LivePeerState>());
  hub.reconcile_state.set(std::make_shared<station::ReconcileState>());
  hub.roster_channels.set(std::make_shared<cloud::RosterChannels>());
  if (!hub.lumetra.get()) hub.lumetra.set(std::make_shared<lumetra::LumetraState>());
  auto recorder = lumetra::LumetraRuntime::create(hub.clock_ptr());
  // Always-on forks publish to the relay port the media server listens on.
  recorder->live_forks()->write_blocking()->relay_rtsp_port = hub.live_gateway.get()->endpoints().rtsp_port;
  hub.lumetra_runtime.set(recorder);
  // A connection that ends stops the playback it started, and only that one.
  hooks.stop_playback = [recorder](std::string session_id) -> boost::asio::awaitable<void> {
    co_await recorder->cancel_play_session(std::move(session_id));
  };
  hub.dimensioning_methods.set(dimensioning_methods());
  // From the configuration as loaded; the roster sync refreshes it later.
  hub.vision_ring.set(vision::load_vision_ring_state(*hub.config.read_blocking(), hub.clock_ptr()));
  const Result<std::filesystem::path> folder = config::config_dir();
  // The automation records wait in the configuration folder for the vision sync pass.
  if (!hub.edge.get()) {
    hub.edge.set(folder ? std::make_shared<edge::EdgeState>(
                              std::make_shared<edge::EdgeActionQueueStore>(edge::edge_action_queue_path(*folder)))
                        : std::make_shared<edge::EdgeState>());
  }
  // Detection events run the applied rules; records without an organisation in the activations take
  // the hub's cloud identity. The hook lives inside the hub, so the hub outlives every call.
  hub::HubState* const hub_ptr = &hub;
  edge::install_automation_engine(
      hub.edge.get(),
      [hub_ptr]() -> boost::asio::awaitable<std::optional<std::string>> {
        const std::shared_ptr<hub::HubState> unowned(std::shared_ptr<void>(), hub_ptr);
        const cloud::IdentitySnapshot snapshot = co_await cloud::resolve_identity_snapshot(unowned);
        if (!snapshot.identity) co_return std::nullopt;
        co_return snapshot.identity->org_id;
      },
      hub.clock_ptr());
  // Without a configuration folder there is nowhere to keep events: no runtime, the status is empty.
  // Model-backed detectors load their networks once from the program's pinned model store.
  if (folder) {
    vision::DetectionRuntimeOptions detection_options;
    vision::DetectionWorkerOptions worker_options;
    worker_options.clock = hub.clock_ptr();
    worker_options.loaders = vision::detector_loaders(vision::built_in_model_store());
    detection_options.worker = vision::detection_worker_body(std::move(worker_options));
    detection_options.framepipe = hub.framepipe.get();
    hub.detection.set(
        vision::new_detection_runtime(*folder, hub.vision_ring.get(), hub.edge.get(), std::move(detection_options)));
  }
  return hooks;
}

void register_api_actions(hub::HubState& hub) {
  check_registered(ws::register_pairing_actions(hub), "pairing");
  check_registered(ws::register_hub_actions(hub, station::make_hub_api_client()), "hub");
  check_registered(ws::register_scale_actions(hub), "scale");
  check_registered(
      ws::register_printer_actions(hub, ws::PrinterActionDeps{.discover = devices::discover_printers,
                                                              .diagnostics = diag::journal_print_diagnostics(hub),
                                                              .printer = printer_context()}),
      "printer");
  check_registered(dimensioning::register_dimensioning_actions(hub), "dimensioning");
  // Local playback joins with its service; until then `lumetra.play.start` is refused.
  check_registered(lumetra::register_lumetra_actions(hub), "lumetra");
  check_registered(vision::register_detect_actions(hub), "vision_detect");
}

StartupHooks startup_hooks() {
  StartupHooks hooks;
  // The start options keep the hooks, and with them the launch lock, for the life of the process.
  hooks.updater_startup = [lock = std::make_shared<LaunchLock>()] { updater_startup(*lock); };
  hooks.set_hub_parts = [](hub::HubState& hub, ws::WsHooks ws_hooks) {
    return set_hub_parts(hub, std::move(ws_hooks));
  };
  hooks.register_api_actions = [](hub::HubState& hub) { register_api_actions(hub); };
  // Every recorder either supervisor starts, for the exit to stop.
  auto fleet = std::make_shared<lumetra::RecorderFleet>();
  // Background task bodies join with their subsystems.
  hooks.cloud_root_task = [fleet](std::shared_ptr<hub::HubState> hub) {
    cloud::CloudRootOptions options;
    options.live_debug = live::live_debug_hooks();
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::bindings_sync)] =
        [](std::shared_ptr<hub::HubState> state) {
          std::shared_ptr<ws::HubApi> api = station::make_hub_api_client();
          return cloud::bindings_sync_task(
              std::move(state),
              cloud::BindingsSyncOptions{.api = api, .roster_reconcile = [api](std::shared_ptr<hub::HubState> s) {
                                           return station::roster_reconcile(std::move(s), api);
                                         }});
        };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::diag)] = [](std::shared_ptr<hub::HubState> state) {
      return diag::diag_upload_loop(std::move(state));
    };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::wes_jobs)] =
        [](std::shared_ptr<hub::HubState> state) { return edge::wes_worker_task(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::dimension_requests)] =
        [](std::shared_ptr<hub::HubState> state) { return edge::dimension_request_worker(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::sync_signals)] =
        [](std::shared_ptr<hub::HubState> state) { return station::run_sync_signal_loop(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::upgrade_commands)] =
        [](std::shared_ptr<hub::HubState> state) { return station::upgrade_command_loop(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::log_pull)] =
        [](std::shared_ptr<hub::HubState> state) { return diag::log_pull_loop(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::lumetra_supervisor)] =
        [fleet](std::shared_ptr<hub::HubState> state) {
          // The tick serves keyframe jobs and check plans; the first run starts the live manager.
          lumetra::SupervisorHooks supervisor;
          supervisor.live_manager = [](std::shared_ptr<hub::HubState> hub) {
            return live::run_live_manager(std::move(hub));
          };
          supervisor.start_recorder = lumetra::fleet_recorder_starter(fleet);
          supervisor.cloud_tick = [](const boost::asio::any_io_executor& executor, lumetra::LumetraCloudContext context,
                                     config::LumetraSection section, std::shared_ptr<lumetra::LumetraRuntime> shared) {
            return lumetra::spawn_lumetra_cloud_tick(
                executor, std::move(context), std::move(section), std::move(shared),
                lumetra::CloudTickHooks{.keyframe_jobs = lumetra::run_keyframe_jobs,
                                        .check_plans = lumetra::run_check_plans});
          };
          supervisor.retrieval_tick = [](const boost::asio::any_io_executor& executor,
                                         lumetra::LumetraCloudContext context, config::LumetraSection section,
                                         std::shared_ptr<lumetra::LumetraRuntime> shared) {
            return lumetra::spawn_lumetra_retrieval_tick(executor, std::move(context), std::move(section),
                                                         std::move(shared), lumetra::RetrievalTickOptions{});
          };
          supervisor.upsert_recorder_status = [](lumetra::LumetraCloudContext context, config::LumetraSection section,
                                                 std::shared_ptr<lumetra::LumetraRuntime> shared,
                                                 lumetra::CloudGate gate,
                                                 bool ready) -> boost::asio::awaitable<std::optional<std::string>> {
            const Status written = co_await lumetra::upsert_recorder_status(context, section, *shared, gate, ready);
            if (written) co_return std::nullopt;
            co_return written.error().text;
          };
          return lumetra::lumetra_supervisor_task(std::move(state), std::move(supervisor));
        };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::standalone_supervisor)] =
        [fleet](std::shared_ptr<hub::HubState> state) {
          standalone::StandaloneSupervisorHooks supervisor;
          supervisor.start_recorder = lumetra::fleet_recorder_starter(fleet);
          return standalone::run_standalone_supervisor(std::move(state), std::move(supervisor));
        };
    // After each roster fetch: the detection plans, the event upload and the automation flush.
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::vision_sync)] =
        [](std::shared_ptr<hub::HubState> state) {
          vision::VisionSyncTaskOptions sync;
          sync.roster.pass = vision::vision_sync_pass_hook();
          return vision::vision_sync_task(std::move(state), std::move(sync));
        };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::framepipe)] =
        [](std::shared_ptr<hub::HubState> state) { return frame_pipe::run_frame_pipe(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::frame_pipeline_roster)] =
        [](std::shared_ptr<hub::HubState> state) { return frame_pipe::frame_pipeline_roster_loop(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::live)] = [](std::shared_ptr<hub::HubState> state) {
      return live::run_live_claim_loop(std::move(state));
    };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::camera_roster)] =
        [](std::shared_ptr<hub::HubState> state) { return vision::camera_roster_task(std::move(state)); };
    options.tasks[static_cast<std::size_t>(cloud::BackgroundTask::vision_discovery)] =
        [](std::shared_ptr<hub::HubState> state) { return vision::vision_discovery_loop(std::move(state)); };
    return cloud::cloud_root_task(std::move(hub), std::move(options));
  };
  hooks.version_change_task = [](std::shared_ptr<hub::HubState> hub) { return version_change_task(std::move(hub)); };
  hooks.stop_recorders = [fleet] { (void)lumetra::stop_recorders_for_exit(*fleet); };
  hooks.init_updater = [](const std::shared_ptr<UpdaterShared>& updater, runtime::TaskRuntime& runtime, bool yielded) {
    if (!updater) return;
    UpdaterStartOptions options;
    options.remote_executor = remote_upgrade_executor();
    init_updater(updater, runtime, yielded, std::move(options));
  };
  hooks.set_update_tray_tooltip = [](const std::shared_ptr<UpdaterShared>& updater, std::shared_ptr<TrayTooltip> tray) {
    if (updater) updater->set_update_tray_tooltip(std::move(tray));
  };
  return hooks;
}

void wire_features(CommandRouter& router) {
  // Window commands.
  bind_base_commands(router);
  bind_scale_commands(router);
  bind_bindings_view_commands(router);
  bind_pairing_commands(router);
  bind_diag_commands(router);
  bind_selfcheck_commands(router);
  IdentityCommandDeps identity;
  if (const auto& hub = router.state().hub) {
    if (auto recorder = hub->lumetra_runtime.get())
      identity.recorder = std::make_shared<LumetraRecorderReader>(std::move(recorder));
  }
  bind_identity_commands(router, std::move(identity));
  bind_station_unbind_commands(router);
  bind_dim_measure_commands(router);
  bind_dim_records_commands(router);
  bind_lumetra_commands(router);
  bind_printer_commands(router,
                        PrinterCommandDeps{.discover = devices::discover_printers, .printer = printer_context()});
  bind_update_commands(router);
  // A finished install restarts the program: nothing is answered.
  (void)router.bind_task("cmd_download_and_install_update",
                         [](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
                           auto outcome = co_await cmd_download_and_install_update(ctx.state.updater);
                           if (!outcome) co_return std::unexpected(std::move(outcome.error()));
                           if (!*outcome) {
                             ctx.skip_answer();
                             co_return Json(nullptr);
                           }
                           co_return Json(std::move(**outcome));
                         });
  // The restart leaves without an answer: the page sees the window go.
  (void)router.bind_inline("cmd_restart_app", [](const CommandContext& ctx) -> Result<Json> {
    ctx.skip_answer();
    ctx.state.app->restart();
    return Json(nullptr);
  });
}

}  // namespace corvane::app
