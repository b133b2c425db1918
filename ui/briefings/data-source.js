// Where the briefing views read and change briefing data: the native commands, or in demo
// mode the invented briefings of demo.js, so demo data never reaches the native side.
import { generateBriefing } from "./generate.js";
import {
  dismissBriefingAction,
  getBriefingBody,
  getBriefingRecordsByIds,
  latestBriefingCheckpoint,
  listOpenBriefingActions,
  queryBriefingRecords,
  reopenBriefingAction,
  resolveBriefingAction,
} from "./native.js";
import {
  demoDismissAction,
  demoGenerateBriefing,
  demoGetBody,
  demoLatestCheckpoint,
  demoOpenActions,
  demoQueryRecords,
  demoRecordsByIds,
  demoReopenAction,
  demoResolveAction,
} from "./demo.js";

export function briefingDataSource(demoMode, scheduleId) {
  if (demoMode) {
    return {
      latestCheckpoint: () => demoLatestCheckpoint(scheduleId),
      recordsByIds: (ids) => demoRecordsByIds(scheduleId, ids),
      queryRecords: ({ start, end }) => demoQueryRecords(scheduleId, start, end),
      openActions: () => demoOpenActions(scheduleId),
      getBody: (id) => demoGetBody(scheduleId, id),
      resolve: (id, at) => demoResolveAction(scheduleId, id, at),
      dismiss: (id, at) => demoDismissAction(scheduleId, id, at),
      reopen: (id) => demoReopenAction(scheduleId, id),
      generate: (id, now, key) => demoGenerateBriefing(id, now, key),
    };
  }
  return {
    latestCheckpoint: () => latestBriefingCheckpoint(scheduleId),
    recordsByIds: getBriefingRecordsByIds,
    queryRecords: queryBriefingRecords,
    openActions: () => listOpenBriefingActions(undefined),
    getBody: getBriefingBody,
    resolve: resolveBriefingAction,
    dismiss: dismissBriefingAction,
    reopen: reopenBriefingAction,
    generate: generateBriefing,
  };
}
