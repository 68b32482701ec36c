/*
 * Carries out a mount order by building a Mount step from the order's root user, address, volumes,
 * heart beat and stop signal, together with the runner, runtime and host the object holds.
 */
#include "corvane_agent/destination_steps.h"

#include "corvane_agent/mount.h"
#include "norvoqel/log.h"
#include "norvoqel/process_exit.h"

namespace corvane_agent {

std::optional<MountResult> DestinationSteps::mount(const MountOrder& order) {
  Mount step(Destination{runner_, runtime_, order.dest_root_user, order.dest_ip}, host_, order.volumes,
             order.heart_beat, order.stop_requested);
  // result() is read only after mount() returned true; a false one becomes an empty optional.
  if (!step.mount()) return std::nullopt;
  return step.result();
}

CopyOutcome DestinationSteps::copy(const CopyOrder&) {
  norvoqel::log::error("the console asked for the copy step, which this build of the agent cannot run yet");
  throw norvoqel::ProcessExit{1};
}

StepError DestinationSteps::repair_boot(const Boot&, const SrcToDest&) {
  norvoqel::log::error("the console asked for the boot repair, which this build of the agent cannot run yet");
  throw norvoqel::ProcessExit{1};
}

}  // namespace corvane_agent
