// The page's dictionary, loaded in node: key sets, telling rows, authored
// Chinese texts, placeholders, language choice and the fallback chain.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadDictionary } = require('./harness');

// Every key of the dictionary: family, then the names within it.
const FAMILIES = [
  ['common', 'copy ok cancel'],
  ['pair', 'copied copyFail'],
  ['nav', 'theme log'],
  ['version', 'releaseNotes'],
  ['dev', 'addDevice offline online'],
  ['edge', 'title os cpu mem disk unavailable'],
  ['size', 'bytes'],
  [
    'log',
    'searchPh levelAll levelInfo levelWarning levelError matchCount download downloaded lastLines200 noMatch title close pathPrefix empty readFail copy copied copyFail supportNote matchCountOne',
  ],
  ['rel', 'title current canRollback'],
  ['lang', 'label'],
  [
    'status',
    'pairingTitle pairingDesc regen devicesTitle printersTitle scalesTitle readingWeight weightFail weightStable weighing loading refresh footer paired unpaired settleActive grantTitle grantBody grantAllow grantDeny grantExpires settleStale settleActivating settleSuspended settleDiverged settleRevoking settleUnbound noDevices clickDetail tagDocument tagLabel tagDefault tagDefaultDocument setDefaultDocument defaultDocumentSet setDefaultDocumentFail setDefaultLabel defaultLabelSet setDefaultLabelFail paperLabel paperUndeclared paperCustom paperCustomPrompt paperCustomInvalid paperConfirm paperChanged paperChangeFail paperWarnCloud paperWarnSpool paperWarnUnknown paperNoneWaiting paperSpoolUnknown paperCloudFits paperCloudUnknown paperNoCloud groupEmptyLabel groupEmptyDocument changeToDocument changeToLabel kindChanged kindDefaultCleared kindChangeFail testPrint loadFail loadFailPrefix regenFail regenerating countSummary dotRunning dotUnpaired countSummaryOne groupTitle paperWarnSpoolOne paperWarnCloudOne',
  ],
  [
    'scale',
    'noneYet familyHid familySerial defaultBadge testRead previewOn previewOff cmdTimeout setDefault settings remove removeConfirm saved hidUnverified add portDriftHint namePlaceholder parityNone parityEven parityOdd unitAuto fProtocol fName fBaud fDataBits fParity fStopBits fUnit save cancel stateOverload stateError proto.generic_ascii proto.toledo_continuous proto.nci proto.cas proto.and_stream proto.custom_ascii madeName.serial_port madeName.usb_serial_port madeName.usb_scale dotReading dotNoReading dotReadFailed',
  ],
  [
    'device',
    'title close name model connection address type isDefault isDefaultDocument status configured yes no removeFail removed removeConfirm remove removeAction connUsb connNetwork connSpooler',
  ],
  [
    'wiz',
    'step2Desc searching manualPh add step2Hint kindLabelDesc kindDocDesc kindRequired removeTitle rescan step3Desc winusb zadig winusbAlt done finishing noPrinter defaultSuffix finishFail finishFailHint setDefault default noFound searchFail regenAlert regenAlertUnpaired zadigAlert netPrinter invalidIp rescanning',
  ],
  ['driver', 'hint hintLink hintAfter'],
  ['test', 'confirm confirmDocument sent fail sending deviceGone timeout'],
  ['sys', 'bridgeMissing errorPrefix failedSeeLog detailsInLog'],
  [
    'hubError',
    'takeover_probe_failed takeover_not_own_program takeover_owner_unknown takeover_kill_failed diag_upload_failed diag_upload_refused diag_not_connected standalone_off config_save_failed pairing_cache_sync_failed rename_not_registered rename_no_api_base rename_cloud_failed binding_not_found binding_save_failed browser_slot_gone camera_bad_resolution camera_bad_fps camera_bad_retention camera_bad_disk_cap camera_bad_rtsp_address camera_login_in_address camera_bad_source_type camera_none_configured camera_no_password camera_not_registered camera_not_chosen printer_not_configured printer_wrong_kind hub_already_running print_service_failed print_file_failed print_timeout printer_offline print_failed doc_engine_missing doc_print_failed paper_too_small printer_bad_device_id printer_bad_kind paper_size_pair paper_size_range scale_port_busy scale_no_data scale_read_failed scale_blank_id_or_name scale_needs_port scale_not_found scale_not_configured log_read_failed log_folder_open_failed',
  ],
  ['ws', 'alreadyRunning portTakeover portBusy portBusyNamed portLegacy failed takeoverDone forceTakeover'],
  [
    'update',
    'title current checkBtn checking upToDate newVersion installBtn installConfirm installing downloading installFail lastFailure checkFail rollbackBtn rollbackReady rollbackNone rollbackConfirm rollbackFail postponedBusy postponedUser postponedUntil postponedOverdue deferredPrinting superseded rolledBack settingsFail bannerTitle bannerInstall bannerDismiss notesShowMore notesShowLess printBusyReason fullAutoLabel awaitingConfirm confirmHint confirmLabel fullAutoHint redDotTitle healthWarning healthWsFail healthCloudFail healthConfigFail autoUpdated remoteBoundary remoteActive remoteOriginPlatform remoteOriginTenant remoteOriginSystemFloor remoteOriginHubLocal remoteOriginUnknown remoteStageAcked remoteStageDownloading remoteStageInstalling remoteStageHealthCheck remoteStageSucceeded remoteStageRolledBack remoteStageFailed remoteStageExpired remoteStageIssued remoteStageCancelled remoteStageUnknown remoteUpdated remoteMacManual dismissFail summaryUpToDate summaryAvailable summaryPendingConfirm summaryPostponed summaryDownloading summaryInstalling summaryCannotCheck summaryCheckFailed summaryNotChecked blockedNoKey blockedOther rollbackNoneNoCheck checkFailNetwork fullAutoBlocked postponedUntilOne healthWarningOne postponedVersion pdfEngine',
  ],
  ['dialog', 'title'],
  ['diag', 'title desc descOne notePrefix approve decline approved declined fail send sent'],
  [
    'lm',
    'title webControlNote sourceType sourceUvc sourceRtsp deviceLabel deviceHintUvc deviceHintRtsp devicePickAuto devicePickManual identityLabel identityNote identityNoteNoTail identityNone copyId copiedId rtspUser rtspPass rtspPassSet rtspSave rtspClear save removeCamera removeCameraConfirm cameraRemoved removeCameraFail saved pendingSync lastSegment disk discovered discoveredNone storageTitle storageDir openFolder openPrivacySettings requestCameraAccess retention ret1d ret3d ret7d ret14d ret30d retCustom capGb capInvalid estLine estMeasured estNominal recommend useRecommend warnFull warnSpace warnCap protectedNote resolution resAuto fps resHint lessThan estWithBasis recommendOne estLineOne warnSpaceOne warnCapOne pendingSyncOne retCustomOne noCameraFound noCameraEntered',
  ],
  ['camera', 'details'],
  [
    'selfcheck.name',
    'os_baseline ffmpeg pdfium python_sidecar camera printer scale clock storage cloud_link cloud_relay local_state process_privacy dimensioning_camera dimensioning_ready calibration generic',
  ],
  [
    'selfcheck.reason',
    'os_baseline ffmpeg pdfium python_sidecar camera printer scale clock storage cloud_link cloud_relay local_state process_privacy dimensioning_camera dimensioning_ready calibration generic',
  ],
  [
    'selfcheck.fix',
    'os_baseline ffmpeg pdfium python_sidecar camera printer scale clock storage cloud_link cloud_relay local_state process_privacy dimensioning_camera dimensioning_ready calibration generic',
  ],
  ['selfcheck.na', 'pdfium python_sidecar cloud_relay dimensioning_camera dimensioning_ready calibration'],
  ['selfcheck', 'title fixCount okCount rerun running never lastRun nameResult reasonDetail runFail copied'],
  ['selfcheck.result', 'pass warn fail na skipped_timeout notPaired unknown'],
  [
    'selfcheck.detail',
    'enumUnavailable enumUnavailableSpooler notFound portMissing permissionDenied checkError unreachable clockOffset clockTooFar timeout notPaired clockNotPaired clockUnreachable clockUnmeasured ffmpegNone ffmpegIncomplete freeSpace noSecretCommands',
  ],
  [
    'identity',
    'rename renameTitle renameHint renameSave renamed state.connected state.error state.revoking dimensioning disabledSuffix ovCamera ovScale ovPrinter ovLine',
  ],
  [
    'connected',
    'title empty summary legacyRow openSite unbind unbindConfirm slotsTitle slotLabelFallback slotIssued slotLastUsed slotNeverUsed slotRevoke slotRevokeConfirm slotRevoked slotsPrecision unbindDone lastSeen justNow minAgo hourAgo state.online state.offline state.pending state.revoking state.cloud_missing cloudMissingNote forceRemove forceRemoveConfirm forceRemoved noSiteUrl summaryOne',
  ],
  ['addDevice', 'scalesHint noScales paneTitle'],
  [
    'yield',
    'familyTitle familyBody legacyTitle legacyBody foreignTitle foreignBody restart exitWindow viewLog diagLabel class.family class.legacy class.foreign class.uncertain class.no_peer class.not_hub',
  ],
  ['migration', 'importFailed imported'],
  ['station.entry', 'title open'],
  ['station', 'back title'],
  ['station.nav', 'home live calibrate records output settings'],
  [
    'station.records',
    'title scope empty from to state all keywordPh apply reset export exportDone colTime colSubject colDims colVolume colDimWeight colWeight colConfidence colState colDispatch detailTitle evidenceCloud evidenceQueue evidenceNone redispatch redispatchDone pageInfo prev next reject calib simulated skipped exportDoneOne pageInfoOne',
  ],
  [
    'station.output',
    'title intro apiTitle enabled template wedgeEnter serialPath baudNote csvDir csvColumns save saved test testWedgeHint testResult apiBase tokenSet tokenUnset queued dead evidence lastSuccess flush flushDone flushPartial flushFailed apiNote errSerialPath errTemplate errCsvEmpty errCsvUnknown errGeneric flushPartialOne',
  ],
  [
    'station.settings',
    'title profile nameNote org scene sceneUnset scene.packing_station scene.dock scene.wrapping code codeUnset sceneSaved device cameraMode serialSet serialUnset calibration scales printers sidecar sidecarOk sidecarMissing gotoDevices data retention retentionNote retentionSaved storageTotal exportAll exportDone lang langNote danger unbindDonePending reset resetBody resetWarnCal resetWarnData resetKeepCsv resetTypePh resetCheck resetConfirm resetDone cancel mismatch notConfirmed saveFailed retentionSavedOne',
  ],
  ['station.bar', 'ready attention dispatch queued queuedOne'],
  ['station.dispatch', 'csv serial wedge'],
  [
    'station.outcome',
    'ok okSkipped off timeout noSerialPath serialNotFound serialTimeout wedgeStart wedgeTimeout wedgeSignal wedgeExit panicked noPermission busy diskFull readOnly deviceError failed unknown okSkippedOne',
  ],
  [
    'station.home',
    'todayMeasured todayRejected lastCalibration total never queuedAlert deadAlert calDue calInvalid recent noRecords flush refresh state.measured state.queued state.rejected state.cloud_rejected state.unknown deadReason.cloudRefused deadReason.queueFull deadReason.unknown configWarning configWarningUnknown queuedAlertOne deadAlertOne deadReason.queueFullOne',
  ],
  [
    'station.live',
    'previewEmpty subjectItem subjectCarton subjectPallet codePh weightPh scenePh preview measure gotoCalibrate blocked dueWarn resultDims queuedNote cloudRejectedNote',
  ],
  [
    'station.cal',
    'intro length width height runLive runCheck fileMode cloudPh runFile dualNote dualMarksPh dualCloudsAPh dualCloudsBPh runDual history noHistory stepPlace stepRun stepResult passed maxErr rejected routeSingle routeDual dualPassed dualRejected dualIncomplete simulated',
  ],
  [
    'station.reject',
    'too_few_points no_object_above_plane clustering_failed fragmented_returns hollow_footprint insufficient_surface_returns low_confidence sync_failed calibration_not_valid alignment_not_valid no_frames no_usable_frame board_not_found support_plane_drift support_not_found support_height_out_of_range support_not_level unknown',
  ],
  [
    'station.support',
    'mode plane pad padHeight padNotCalibrated recalibrate gotoCalibrate saved calTitle calIntro calLabelPh calRun calRunFile calPassed calSimulated calRejected liveBanner liveBlocked',
  ],
];

// Chinese texts as the page's authors wrote them.
const AUTHORED_ZH = [
  ['update.installFail', '更新没装上：'],
  ['yield.familyTitle', '已由新版 Corvane 接管'],
  ['yield.legacyTitle', '检测到旧版 Corvane 正在运行'],
  ['yield.foreignTitle', '检测到另一身份的 Corvane 正在运行'],
  ['yield.diagLabel', '诊断信息'],
  ['yield.viewLog', '查看诊断日志'],
  ['yield.exitWindow', '关闭此窗口'],
  ['yield.restart', '重新启动本应用'],
  ['migration.importFailed', '旧连接导入失败，可手动重新配对。'],
  ['migration.imported', '旧连接已自动接管；请退出旧版程序。'],
  ['update.bannerDismiss', '关闭'],
  ['status.paired', '已配对'],
  ['status.unpaired', '未配对'],
  ['status.loadFail', '加载失败'],
  ['status.loadFailPrefix', '加载失败：'],
  ['dialog.title', '提示'],
  ['common.cancel', '取消'],
  ['common.ok', '确定'],
  ['sys.errorPrefix', '出错了：'],
  ['station.back', '← 返回'],
  ['station.settings.gotoDevices', '去设备管理'],
  ['status.loading', '加载中…'],
  [
    'ws.alreadyRunning',
    'Corvane 已经在运行了（开机时可能已自动启动）。重复打开不会更好用：关掉这个窗口，用正在运行的那个就行，网页打印由它处理。',
  ],
  [
    'ws.portBusyNamed',
    '网页打印没能启动：{name} 占用了这台电脑的打印通道。先重启电脑再试；还不行，点下方按钮把诊断发给我们。',
  ],
  ['ws.portBusy', '网页打印没能启动：这台电脑上有个程序挡着。先重启电脑再试；还不行，点下方按钮把诊断发给我们。'],
  ['ws.failed', '打印服务没有启动成功，网页打印暂时用不了。请从托盘菜单点「退出」完全退出 Corvane，再重新打开。'],
  ['ws.takeoverDone', '已接管：旧版 Corvane 已关闭，打印服务由现在这个版本接管，打印机和设置都保留。'],
  ['ws.forceTakeover', '关闭旧版并接管打印'],
  ['diag.send', '把诊断发给支持'],
  ['diag.sent', '诊断已发送，谢谢。'],
  ['diag.fail', '处理失败：'],
  ['pair.copied', '配对码已复制'],
  ['pair.copyFail', '复制失败，请手动抄下配对码'],
  ['status.regenerating', '生成中…'],
  ['wiz.regenAlert', '配对码已重新生成，旧码失效，需在网页端用新码重新配对；已配对的浏览器不受影响。'],
  ['status.regenFail', '重新生成失败：'],
  ['status.footer', '后台运行中 · 开机自启动'],
  ['status.settleActive', '本机已绑定：{org}（云端确认 {time}）'],
  ['status.settleStale', '本机已绑定：{org}（离线缓存，最后确认 {time}）'],
  ['status.settleActivating', '正在落定…（已落册、等云端确认）'],
  ['status.settleSuspended', '已挂起：{org}——请在网页端恢复'],
  ['status.settleDiverged', '状态不一致、自动对账中'],
  ['status.settleRevoking', '正在解除绑定…'],
  ['status.settleUnbound', '未绑定'],
  [
    'status.grantBody',
    '{origin} 上的 {org} 页面请求启用这台 Hub 的本机设备（打印机、电子秤、摄像头）。只有你认识这个页面时才点允许。',
  ],
  ['status.grantExpires', '{n} 秒后自动拒绝'],
  ['status.grantAllow', '允许'],
  ['status.grantDeny', '拒绝'],
  ['identity.dimensioning', '量方工位'],
  ['identity.disabledSuffix', '未启用'],
  ['identity.renamed', '名字已更新'],
  ['connected.summary', '{n} 个站点 · {m} 在线'],
  ['connected.legacyRow', '本机配对（旧版通道）'],
  ['connected.lastSeen', '最后在线 {time}'],
  ['connected.justNow', '刚刚'],
  ['connected.minAgo', '{n} 分钟前'],
  ['connected.hourAgo', '{n} 小时前'],
  ['connected.unbindConfirm', '确定要解除与「{org}」的连接吗？解除后这台电脑将不再为它工作，网站里的记录会保留。'],
  ['connected.unbindDone', '已开始解绑，云端确认后会从列表里移除'],
  ['connected.forceRemoved', '已从这台电脑移除'],
  ['connected.slotsTitle', '已授权浏览器'],
  ['connected.slotLabelFallback', '未命名浏览器'],
  ['connected.slotIssued', '签发于 {time}'],
  ['connected.slotLastUsed', '最近使用 {time}'],
  ['connected.slotNeverUsed', '尚未使用'],
  ['connected.slotsPrecision', '最近使用时间为约数（约 5 分钟精度）'],
  ['dev.online', '在线'],
  ['dev.offline', '离线'],
  ['status.countSummary', '{n} 台 · {m} 在线'],
  ['identity.ovLine', '{m}/{n} 台{cat}在线'],
  ['identity.ovPrinter', '打印机'],
  ['identity.ovScale', '电子秤'],
  ['identity.ovCamera', '摄像头'],
  ['dev.addDevice', '添加设备'],
  ['status.noDevices', '暂无设备'],
  ['scale.noneYet', '还没有电子秤'],
  ['lm.discoveredNone', '还没发现摄像头：请确认摄像头已插好、系统能认出它'],
  ['status.tagLabel', '标签打印机'],
  ['status.tagDocument', '普通打印机'],
  ['status.tagDefaultDocument', '默认普通打印机'],
  ['status.tagDefault', '默认'],
  ['status.changeToDocument', '改为普通'],
  ['status.changeToLabel', '改为标签'],
  ['status.kindChanged', '打印机类型已更新'],
  ['status.kindDefaultCleared', '（它原来是该类型的默认打印机，默认已取消，需要的话请重新设置）'],
  ['device.removed', '已移除「{name}」'],
  ['device.removeFail', '移除失败：'],
  ['status.paperLabel', '当前装纸'],
  ['status.paperUndeclared', '未声明'],
  ['status.paperCustom', '自定义…'],
  ['status.paperCustomPrompt', '输入纸张尺寸（宽x高，英寸），如 4x6'],
  ['status.paperWarnCloud', '还有 {n} 个云端待打任务需要更大的纸，换纸后它们将打不了（会在打印中心标出来）。'],
  ['status.paperWarnSpool', '系统打印队列里还有 {n} 个没打完的任务，换纸后请留意。'],
  ['status.paperConfirm', '把「{name}」的当前装纸换成 {paper} 吗？请先确认打印机里装的真是这种纸。'],
  ['status.paperChanged', '当前装纸已切换：{paper}'],
  ['test.confirm', '给「{name}」打一张测试标签？'],
  ['test.confirmDocument', '给「{name}」打一张测试页？'],
  ['test.sending', '发送中…'],
  ['test.sent', '已发送测试打印，请查看打印机是否出纸。'],
  ['test.fail', '测试打印失败：'],
  ['device.configured', '已配置'],
  ['device.remove', '移除这台打印机'],
  ['test.deviceGone', '设备已不存在，请刷新列表后重试。'],
  ['wiz.searching', '搜索中…'],
  ['wiz.searchFail', '搜索失败：'],
  ['wiz.default', '默认'],
  ['wiz.kindLabelDesc', '打小标签：条码、库位、托盘标签'],
  ['wiz.kindDocDesc', '打 A4/Letter 单据：BOL、装箱单、拣货单'],
  ['wiz.add', '添加'],
  ['wiz.netPrinter', '网络打印机'],
  ['wiz.defaultSuffix', '（默认）'],
  ['wiz.removeTitle', '本次没有勾选下面这些打印机，点「完成」后会把它们从这台电脑移除：'],
  ['wiz.done', '完成'],
  ['wiz.finishing', '正在完成…'],
  ['wiz.finishFail', '完成设置失败：'],
  ['wiz.rescan', '重新搜索'],
  ['wiz.rescanning', '重新搜索中…'],
  ['station.entry.title', 'Varnello 量方工位'],
  ['station.entry.open', '打开工位台'],
  ['station.nav.home', '总览'],
  ['station.nav.live', '实时量方'],
  ['station.nav.calibrate', '标定'],
  ['station.nav.records', '记录'],
  ['station.nav.output', '输出通道'],
  ['station.nav.settings', '设置'],
  ['station.bar.ready', '可用'],
  ['station.bar.attention', '需处理'],
  ['station.bar.dispatch', '输出'],
  ['station.dispatch.csv', 'CSV 文件'],
  ['station.dispatch.serial', '串口'],
  ['station.dispatch.wedge', '键盘口'],
  ['station.bar.queued', '待补传 {n} 条'],
  ['station.home.never', '从未'],
  ['station.home.queuedAlert', '有 {n} 条测量还没传到云端（断网时会自动攒着），联网后点「补传待传记录」。'],
  ['station.home.deadAlert', '有 {n} 条测量多次补传失败：{reason}。请检查网络与工位绑定，处理不了请联系支持。'],
  ['station.home.calInvalid', '标定已失效，量方暂时不出数，请先完成标定。'],
  ['station.home.flush', '补传待传记录'],
  ['station.home.refresh', '刷新'],
  ['station.live.preview', '预览'],
  ['station.live.previewEmpty', '点「预览」看摄像头当前画面（只看画面、不出数）。'],
  ['station.live.blocked', '标定已失效，现在测不出可信的数。请先完成标定再回来测量。'],
  ['station.live.gotoCalibrate', '去标定'],
  ['station.live.dueWarn', '提醒：标定快到期了，这次还能测，建议尽快重新标定。'],
  ['station.support.liveBanner', '垫置物模式：本次量测将减去垫高 {mm} mm'],
  ['station.live.measure', '开始测量'],
  ['station.live.resultDims', '{l} × {w} × {h} mm · 体积 {v} cm³'],
  ['station.support.padHeight', '垫置物高度：{mm} mm'],
  ['station.live.queuedNote', '已出数，网络恢复后自动补传'],
  ['station.live.cloudRejectedNote', '已出数（本地输出照常），云端拒收了这条记录'],
  ['station.cal.stepPlace', '放标定块'],
  ['station.cal.stepRun', '采集解算'],
  ['station.cal.stepResult', '看结果'],
  ['station.cal.runLive', '采集并标定'],
  ['station.cal.runCheck', '只核查不更新'],
  ['station.cal.cloudPh', '标定块点云 .npy 路径'],
  ['station.cal.runFile', '用文件标定'],
  ['station.cal.dualPassed', '双机对位通过，残差 {mm} mm'],
  ['station.cal.passed', '标定通过'],
  ['station.cal.maxErr', '最大误差 {mm} mm'],
  ['station.cal.rejected', '标定没通过，旧标定没动'],
  ['station.support.calTitle', '垫置物高度校准'],
  ['station.support.calPassed', '垫置物高度已校准：{mm} mm（倾角 {tilt}°），已保存。量测时将从总高减去这个高度。'],
  ['station.cal.history', '最近标定记录'],
  ['station.cal.routeDual', '双机'],
  ['station.cal.routeSingle', '单机'],
  ['station.reject.unknown', '这次没测出来，请摆正物品后重测。'],
  ['update.rolledBack', '上一个版本 {from} 运行不稳定，已自动回滚到 {version}，现在用的是稳定版本。'],
  ['update.downloading', '正在下载更新…'],
  ['update.awaitingConfirm', '已下载，等你确认后安装'],
  ['update.postponedBusy', '更新已推迟：刚才有打印任务，先不装'],
  ['update.postponedUntil', '下次提醒：约 {mins} 分钟后（{time}），不想等可以点下面的立即更新。'],
  ['update.installing', '正在安装更新，马上重启…'],
  ['update.newVersion', '发现新版本 {version}，可以更新了'],
  ['update.printBusyReason', '有打印任务进行中，完成后再更新'],
  ['update.bannerTitle', '有新版本 {version} 可用'],
  ['update.notesShowMore', '展开'],
  ['update.notesShowLess', '收起'],
  ['update.bannerInstall', '更新并重启'],
  ['update.dismissFail', '关闭提醒失败：'],
  [
    'update.healthWarning',
    '新版本 {version} 正在确认运行是否稳定（已启动 {attempts} 次）。如果 Hub 有哪里不对劲，可以回滚到 {fromVersion}。',
  ],
  ['update.lastFailure', '上次更新没装上（目标版本 {version}，{code}）：{error}'],
  ['update.remoteActive', '远程升级进行中：由{origin}发起，目标版本 {version}，当前阶段：{stage}'],
  ['update.remoteUpdated', '已由远程升级到 {version}'],
  ['update.autoUpdated', '已自动更新到 {version}'],
  ['update.summaryInstalling', '正在安装 {version}'],
  ['update.summaryDownloading', '正在下载 {version}'],
  ['update.summaryPendingConfirm', '{version} 待确认'],
  ['update.summaryPostponed', '{version} 已推迟'],
  ['update.summaryAvailable', '有新版 {version}'],
  ['update.summaryUpToDate', '已是最新'],
  ['update.installBtn', '立即更新'],
  ['update.checking', '检查中…'],
  ['update.upToDate', '已是最新版本'],
  ['update.checkFail', '检查更新失败：'],
  ['update.installConfirm', '现在更新吗？更新时 Hub 会重启一次，几十秒内不能打印。'],
  ['update.deferredPrinting', '刚才有打印任务，更新已推迟，等打印空闲时再装'],
  ['update.fullAutoLabel', '全自动更新'],
  ['update.confirmLabel', '安装前先等我确认'],
  ['update.settingsFail', '保存设置失败：'],
  ['update.remoteBoundary', '管理员远程升级不受此开关影响'],
  ['update.rollbackFail', '回滚失败：'],
  ['update.rollbackConfirm', '回滚到 {version} 吗？回滚时 Hub 会重启一次。'],
  ['update.rollbackReady', '可回滚到 {version}'],
  ['update.rollbackNone', '还没有上一版本的备份（更新过一次之后就会自动保留）'],
  ['rel.current', '当前版本'],
  ['rel.canRollback', '可回滚'],
  ['selfcheck.running', '正在自检…'],
  ['selfcheck.never', '尚未自检'],
  ['selfcheck.okCount', '{n} OK'],
  ['selfcheck.fixCount', '{n} 项待处理'],
  ['selfcheck.lastRun', '上次自检：{time}'],
  ['selfcheck.result.na', '不适用'],
  ['selfcheck.detail.clockTooFar', '与标准时间相差超过 5 分钟'],
  ['selfcheck.detail.clockOffset', '与标准时间相差约 {s} 秒'],
  ['diag.title', '客服想看看这台电脑的运行记录'],
  [
    'diag.desc',
    '客服想看这台电脑最近 {hours} 小时的运行记录，帮你排查打印问题。只包含设备运行记录，不包含标签内容和地址信息。',
  ],
  ['diag.notePrefix', '客服留言：'],
  ['diag.decline', '不用了'],
  ['diag.approve', '同意上传'],
  ['diag.approved', '已上传运行记录，谢谢配合。'],
  ['log.pathPrefix', '日志文件：'],
  ['log.readFail', '读取日志失败：'],
  ['log.matchCount', '命中 {hit} / 共 {total} 行'],
  ['log.noMatch', '没有符合条件的日志行'],
  ['log.empty', '（日志为空）'],
  ['log.downloaded', '日志文件已下载'],
  ['scale.familyHid', 'USB 秤'],
  ['scale.familySerial', '串口秤'],
  ['scale.defaultBadge', '默认秤'],
  ['scale.testRead', '测读'],
  ['scale.previewOn', '实时预览'],
  ['scale.previewOff', '关预览'],
  ['scale.setDefault', '设为默认'],
  ['scale.settings', '设置'],
  ['scale.remove', '移除'],
  ['status.readingWeight', '读取中…'],
  ['status.weightFail', '读取重量失败：'],
  ['scale.saved', '已保存'],
  ['scale.removeConfirm', '确定要移除「{name}」吗？'],
  ['scale.cmdTimeout', '电子秤没有响应，这次操作已取消。请确认秤还连着，再试一次。'],
  ['status.weightStable', '（稳定）'],
  ['status.weighing', '（称重中…）'],
  ['scale.stateOverload', '超载了'],
  ['scale.stateError', '读不到数'],
  ['scale.add', '添加'],
  ['scale.portDriftHint', '这台秤没有序列号，是按插口认的：换个 USB 口插，可能要重新添加。'],
  ['scale.unitAuto', '自动（按秤发来的单位）'],
  ['lm.webControlNote', '用哪台摄像头、录像开不开，都在网页端打包台里控制；这里只负责把摄像头接上、设好参数。'],
  ['lm.requestCameraAccess', '请求摄像头授权'],
  ['lm.retCustom', '自定义：{h} 小时'],
  ['lm.rtspPassSet', '已保存凭证（不会显示出来）'],
  ['lm.resAuto', '自动（推荐）'],
  ['camera.details', '详情'],
  ['lm.removeCamera', '移除摄像头'],
  ['lm.devicePickAuto', '自动（发现到的第一台物理摄像头）'],
  ['lm.devicePickManual', '手动输入（高级）'],
  ['lm.identityNote', '网页端打包台的摄像头选择器里，这台显示为 {tail}，按这个编号对号'],
  ['lm.deviceHintRtsp', '填不带账号密码的 rtsp:// 地址；账号密码在下方单独填写，只存这台电脑'],
  ['lm.estLine', '按当前画质一直录：给系统留出一半空间后，这块磁盘（还有 {free} 可用）大约能存 {d} 天'],
  ['lm.recommend', '建议保留 {d} 天（给系统和其它文件留出一半空间）'],
  ['lm.useRecommend', '用建议值'],
  ['lm.save', '保存设置'],
  ['lm.capInvalid', '容量上限请填一个正整数（GB）'],
  ['lm.saved', '已保存，立即生效，不用重启'],
  ['lm.rtspSave', '保存凭证'],
  ['lm.rtspClear', '清除凭证'],
  ['lm.cameraRemoved', '摄像头已移除'],
  ['lm.removeCameraFail', '移除失败：'],
  ['lm.pendingSync', '待同步 {n} 段'],
  ['edge.unavailable', '暂时读不到这台电脑的信息'],
  ['station.records.keywordPh', '条码/单号/流水号'],
  ['station.records.apply', '筛选'],
  ['station.records.reset', '重置'],
  ['station.records.empty', '还没有符合条件的记录。'],
  ['station.records.pageInfo', '第 {page}/{total} 页 · 共 {n} 条'],
  ['station.records.skipped', '云端拒收，未输出'],
  ['station.records.detailTitle', '记录详情'],
  ['station.records.simulated', '模拟帧'],
  ['station.records.evidenceNone', '这条没有证据图可看（拒报或云端拒收的记录没有证据图）。'],
  ['station.records.redispatch', '重发输出'],
  ['station.records.redispatchDone', '已重发：{r}'],
  ['station.records.export', '导出 CSV'],
  ['station.records.exportDone', '已导出 {n} 行到 {path}'],
  ['station.output.wedgeEnter', '输入后补回车'],
  ['station.output.testWedgeHint', '先点好老系统的输入框，测试文本会打到当前焦点窗口。'],
  ['station.output.csvDir', 'CSV 落盘目录（留空＝默认目录）'],
  ['station.output.saved', '已保存'],
  ['station.output.errSerialPath', '串口已启用，请先填串口设备路径。'],
  ['station.output.errTemplate', '模板不能为空。'],
  ['station.output.errCsvEmpty', 'CSV 至少要选一列。'],
  ['station.output.errCsvUnknown', 'CSV 列名不在已知清单里。'],
  ['station.output.errGeneric', '保存没成功，请稍后重试。'],
  ['station.output.testResult', '自检结果：{r}'],
  ['station.output.apiTitle', '云端回传'],
  ['station.output.tokenSet', '设备令牌已配置'],
  ['station.output.flush', '立即补传'],
  ['station.output.flushDone', '已补传，队列数以刷新后为准'],
  ['station.output.flushPartial', '还有 {n} 条没传上去，联网后会自动继续补传，请稍后再试。'],
  ['station.output.flushFailed', '这次没传上去，请检查网络后重试。'],
  ['station.settings.codeUnset', '未设置'],
  ['station.settings.sceneSaved', '场景已保存，下一次状态同步会带到云端。'],
  ['station.support.mode', '支撑方式'],
  ['station.support.plane', '纯平面（物品直接放在台面上）'],
  ['station.support.pad', '有垫置物（物品放在秤或其他固定物体上量）'],
  ['station.support.saved', '已保存'],
  ['station.support.recalibrate', '重新校准'],
  ['station.support.gotoCalibrate', '去校准'],
  ['station.settings.sidecarOk', '正常'],
  ['station.settings.sidecarMissing', '未找到'],
  ['station.settings.retentionSaved', '保留期已保存，清掉过期记录 {n} 条。'],
  ['station.settings.storageTotal', '合计'],
  ['station.settings.exportAll', '导出全部数据'],
  ['station.settings.exportDone', '已导出到 {path}'],
  ['station.settings.danger', '危险区'],
  ['station.settings.reset', '恢复出厂'],
  ['station.settings.resetTypePh', '输入工位名确认'],
  ['station.settings.resetCheck', '我知道本地记录删了找不回来'],
  ['station.settings.resetConfirm', '确认恢复出厂'],
  ['station.settings.notConfirmed', '还没确认：请输入工位名，或勾选确认后再执行。'],
  ['station.settings.unbindDonePending', '已在本机解除，云端撤销将在联网后自动完成。'],
  ['station.settings.mismatch', '输入的工位名对不上，已取消。'],
  ['station.settings.saveFailed', '保存没成功，请稍后重试。'],
  ['selfcheck.name.os_baseline', '系统版本'],
  ['selfcheck.name.ffmpeg', '录像组件（ffmpeg）'],
  ['selfcheck.name.pdfium', '标签打印组件（{engine}）'],
  ['selfcheck.name.python_sidecar', '量方组件'],
  ['selfcheck.name.camera', '摄像头'],
  ['selfcheck.name.printer', '打印机'],
  ['selfcheck.name.scale', '电子秤'],
  ['selfcheck.name.clock', '电脑时间'],
  ['selfcheck.name.storage', '录像磁盘空间'],
  ['selfcheck.name.cloud_link', '云端连接'],
  ['selfcheck.name.cloud_relay', '打包录像云端通道'],
  ['selfcheck.name.local_state', '本机状态文件'],
  ['selfcheck.name.process_privacy', '进程隐私'],
  ['selfcheck.name.dimensioning_camera', '采集栈与摄像头配置在位'],
  ['selfcheck.name.dimensioning_ready', '量方就绪'],
  ['selfcheck.name.calibration', '量方标定'],
  ['selfcheck.name.generic', '自检项'],
  ['scale.proto.generic_ascii', '通用 ASCII（连续输出）'],
  ['scale.proto.toledo_continuous', 'Mettler Toledo 连续输出'],
  ['scale.proto.nci', 'NCI（Brecknell/Avery）'],
  ['scale.proto.cas', 'CAS 连续输出'],
  ['scale.proto.and_stream', 'A&D 连续输出'],
  ['scale.proto.custom_ascii', '自定义 ASCII'],
  ['station.home.state.measured', '已上传'],
  ['station.home.state.queued', '待补传'],
  ['station.home.state.rejected', '拒报'],
  ['station.home.state.cloud_rejected', '云端拒收'],
  ['station.settings.scene.packing_station', '打包台'],
  ['station.settings.scene.dock', '月台'],
  ['station.settings.scene.wrapping', '缠绕机'],
  ['station.live.subjectItem', '单品'],
  ['station.live.subjectCarton', '纸箱'],
  ['station.live.subjectPallet', '托盘'],
  ['station.reject.too_few_points', '点云太少，没测出来——请确认物品已放进测量区，表面不要全透明或全黑。'],
  ['station.reject.no_object_above_plane', '没拍到东西，请确认物品已放进测量区再测。'],
  ['station.reject.clustering_failed', '物品轮廓没分出来——请让物品与周围杂物分开摆放再测。'],
  ['station.reject.fragmented_returns', '回波太碎，没测出来——请调整摆放，避开强反光或透明面。'],
  ['station.reject.hollow_footprint', '只测到边框、中间是空的——请确认物品本体已放进测量区。'],
  ['station.reject.insufficient_surface_returns', '表面回波不足——深色吸光表面请换个角度，或垫浅色板再测。'],
  ['station.reject.low_confidence', '这次没看清，请摆正物品、避开反光后重测。'],
  ['station.reject.sync_failed', '两台摄像头没拍到同一时刻，物品或摄像头可能在动——请停稳后重测。'],
  ['station.reject.calibration_not_valid', '标定不合格，没测出来——请先完成标定向导再测。'],
  ['station.reject.alignment_not_valid', '双机对位已失效——请先重新对位再测。'],
  ['station.reject.no_frames', '两台摄像头都没有画面——请检查摄像头连接后重测。'],
  ['station.reject.no_usable_frame', '能用的摄像头这一路没画面——请检查摄像头连接后重测。'],
  ['station.reject.board_not_found', '画面里没找到标定板——请把标定板放正、对准摄像头再试。'],
  [
    'station.reject.support_plane_drift',
    '垫置物的高度和校准时对不上了——垫置物可能被换过或挪动过，这次数没记录；请重新做「垫置物高度校准」再测。',
  ],
  [
    'station.reject.support_not_found',
    '没找到垫置物，或台面没在画面里——请确认垫置物在测量区内、台面也露在画面里，垫上不要放任何东西再试。',
  ],
  ['station.reject.support_height_out_of_range', '测到的垫置物高度不在 5–500mm 范围内——请确认垫置物放对了再校准。'],
  ['station.reject.support_not_level', '垫置物顶面不平（相对台面倾斜超过 3°）——请把垫置物放平放稳再校准。'],
];

const TELLING_ROWS = {
  'common.ok': ['确定', 'OK', 'Aceptar', 'OK', 'OK', 'OK'],
  'lang.label': ['语言', 'Language', 'Idioma', 'Idioma', 'Langue', '言語'],
  'status.countSummary': [
    '{n} 台 · {m} 在线',
    '{n} devices · {m} online',
    '{n} dispositivos · {m} en línea',
    '{n} dispositivos · {m} online',
    '{n} appareils · {m} en ligne',
    '{n} 台 · {m} 台オンライン',
  ],
  'identity.ovLine': [
    '{m}/{n} 台{cat}在线',
    '{m}/{n} {cat} online',
    '{m}/{n} {cat} en línea',
    '{m}/{n} {cat} online',
    '{m}/{n} {cat} en ligne',
    '{cat} {m}/{n} 台オンライン',
  ],
};

const PLACEHOLDERS = new Set(
  (
    'n m name org origin time version from fromVersion attempts code error mins paper label tail command ' +
    'free d h hours s hit total cat stage page path reason r mm tilt l w v result detail line engine license state status keys section'
  ).split(' '),
);

const expectedKeys = FAMILIES.flatMap(([family, names]) => names.split(' ').map((n) => family + '.' + n));

test('all six languages hold exactly the listed keys', () => {
  const { HUB_LANGS, HUB_I18N } = loadDictionary();
  assert.deepEqual([...HUB_LANGS], ['zh', 'en', 'es', 'pt', 'fr', 'ja']);
  assert.equal(expectedKeys.length, 868);
  assert.equal(new Set(expectedKeys).size, 868);
  for (const lang of HUB_LANGS) {
    assert.deepEqual(Object.keys(HUB_I18N[lang]).sort(), [...expectedKeys].sort(), lang);
    for (const [key, text] of Object.entries(HUB_I18N[lang])) {
      assert.equal(typeof text, 'string', `${lang} ${key}`);
      assert.ok(text.trim().length > 0, `${lang} ${key} is blank`);
    }
  }
});

test('family counts', () => {
  const { HUB_I18N } = loadDictionary();
  const counts = {
    common: 3,
    pair: 2,
    nav: 2,
    version: 1,
    dev: 3,
    edge: 6,
    size: 1,
    log: 20,
    rel: 3,
    lang: 1,
    status: 74,
    scale: 44,
    device: 21,
    wiz: 30,
    driver: 3,
    test: 7,
    sys: 4,
    hubError: 51,
    ws: 8,
    update: 82,
    dialog: 1,
    diag: 11,
    lm: 69,
    camera: 1,
    'selfcheck.name': 17,
    'selfcheck.reason': 17,
    'selfcheck.fix': 17,
    'selfcheck.na': 6,
    selfcheck: 11,
    'selfcheck.result': 7,
    'selfcheck.detail': 18,
    identity: 14,
    connected: 32,
    addDevice: 3,
    yield: 16,
    migration: 2,
    'station.entry': 2,
    station: 2,
    'station.nav': 6,
    'station.records': 36,
    'station.output': 33,
    'station.settings': 48,
    'station.bar': 5,
    'station.dispatch': 3,
    'station.outcome': 20,
    'station.home': 26,
    'station.live': 15,
    'station.cal': 28,
    'station.reject': 18,
    'station.support': 18,
  };
  const keys = Object.keys(HUB_I18N.zh);
  for (const [family, names] of FAMILIES) {
    const inFamily = names.split(' ').filter((n) => keys.includes(family + '.' + n));
    assert.equal(inFamily.length, counts[family], family);
  }
  assert.equal(
    Object.values(counts).reduce((a, b) => a + b, 0),
    868,
  );
});

test('language names', () => {
  const { HUB_LANG_NAMES } = loadDictionary();
  assert.deepEqual(
    { ...HUB_LANG_NAMES },
    {
      zh: '中文',
      en: 'English',
      es: 'Español',
      pt: 'Português',
      fr: 'Français',
      ja: '日本語',
    },
  );
});

test('telling rows in every language', () => {
  const { HUB_LANGS, HUB_I18N } = loadDictionary();
  for (const [key, texts] of Object.entries(TELLING_ROWS)) {
    HUB_LANGS.forEach((lang, i) => assert.equal(HUB_I18N[lang][key], texts[i], `${lang} ${key}`));
  }
});

test('authored Chinese texts are kept word for word', () => {
  const { HUB_I18N } = loadDictionary();
  for (const [key, text] of AUTHORED_ZH) assert.equal(HUB_I18N.zh[key], text, key);
});

test('placeholders: same set per key in every language, each used at most once', () => {
  const { HUB_LANGS, HUB_I18N } = loadDictionary();
  const found = (text) => (text.match(/\{[^{}]*\}/g) || []).map((p) => p.slice(1, -1));
  for (const key of expectedKeys) {
    const reference = found(HUB_I18N.zh[key]).sort();
    for (const lang of HUB_LANGS) {
      const text = HUB_I18N[lang][key];
      const names = found(text);
      assert.deepEqual([...names].sort(), reference, `${lang} ${key}`);
      assert.equal(new Set(names).size, names.length, `${lang} ${key} repeats a placeholder`);
      for (const name of names) assert.ok(PLACEHOLDERS.has(name), `${lang} ${key}: {${name}}`);
      assert.doesNotMatch(text.replace(/\{[A-Za-z]+\}/g, ''), /[{}]/, `${lang} ${key} has a stray brace`);
    }
  }
});

test('remedies are the Linux ones, in every language', () => {
  const { HUB_LANGS, HUB_I18N } = loadDictionary();
  const keys = expectedKeys.filter(
    (k) =>
      /^(wiz\.(winusb|winusbAlt|zadig|zadigAlert)|driver\.hint.*|lm\.openPrivacySettings)$/.test(k) ||
      /^selfcheck\.[a-z]+\.os_baseline$/.test(k),
  );
  assert.equal(keys.length, 11);
  for (const lang of HUB_LANGS) {
    for (const key of keys)
      assert.doesNotMatch(HUB_I18N[lang][key], /Windows|WinUSB|Zadig|ms-settings/i, `${lang} ${key}`);
  }
  assert.match(HUB_I18N.zh['wiz.zadigAlert'], /udev/);
  assert.match(HUB_I18N.en['driver.hintAfter'], /udev/);
});

test('hubLangFromOs', () => {
  const { hubLangFromOs } = loadDictionary();
  const cases = [
    ['pt-BR', 'pt'],
    ['de-DE', 'en'],
    ['zh-TW', 'zh'],
    ['zh-CN', 'zh'],
    ['EN-us', 'en'],
    ['ja', 'ja'],
    ['fr-CA', 'fr'],
    ['es-419', 'es'],
    ['', 'en'],
    [undefined, 'en'],
    ['xx', 'en'],
  ];
  for (const [tag, lang] of cases) assert.equal(hubLangFromOs(tag), lang, String(tag));
});

test('language at load: stored choice, else the browser language, else English', () => {
  const storage = (value) => ({
    localStorage: { getItem: (k) => (k === 'quillory-hub-lang' ? value : null), setItem() {} },
  });
  const broken = {
    localStorage: {
      getItem() {
        throw new Error('denied');
      },
    },
  };
  const cases = [
    [{ ...storage('ja'), navigator: { language: 'pt-BR' } }, 'ja'],
    [{ ...storage('de'), navigator: { language: 'pt-BR' } }, 'pt'],
    [{ ...storage(null), navigator: { language: 'fr-FR' } }, 'fr'],
    [{ ...broken, navigator: { language: 'es-ES' } }, 'es'],
    [{ ...broken }, 'en'],
  ];
  cases.forEach(([globals, lang], i) => {
    globals.window = globals;
    assert.equal(loadDictionary(globals).hubLang, lang, `case ${i}`);
  });
});

test('lookup falls back to English, then Chinese, then the key', () => {
  const dict = loadDictionary();
  dict.hubLang = 'ja';
  dict.HUB_I18N.en['only.en'] = 'english';
  dict.HUB_I18N.zh['only.en'] = '中文';
  dict.HUB_I18N.zh['only.zh'] = '只有中文';
  assert.equal(dict.t('common.cancel'), 'キャンセル');
  assert.equal(dict.t('only.en'), 'english');
  assert.equal(dict.t('only.zh'), '只有中文');
  assert.equal(dict.t('no.such.key'), 'no.such.key');
});
