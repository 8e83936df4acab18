#pragma once
// Broadcast tasks: stored playlists with receivers, volume, priority and schedule,
// played through media pipelines into framed UDP packets for the multicast areas,
// with the room devices steered over MQTT. What other packages call:
#include "srvmagn/records.hpp"

#include <functional>
#include <vector>

namespace nv::task {

// Makes the scheduler's record, the logger "task" and the service with its MQTT
// client, registers it as bus service 4 and starts the multicast area probe.
void Init();

// Runs the service's message routine, builds the task group tree and passes each row
// of the route table to `registerApi`. Called once by the main sequence.
void Start(const std::function<void(const srvmagn::RouteHandler&)>& registerApi);

// Loads the course swaps and the schedule, then runs the clock and the scheduler.
void StartSentrySrv();

// The package's route table.
std::vector<srvmagn::RouteHandler> Routes();

}  // namespace nv::task
