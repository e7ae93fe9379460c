// Volumes: their names (from the engine and the `docker` command line), whether one exists, a local one's folder,
// and their creation.
#pragma once

#include "engine/connection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::engine {

// The names of every volume the engine knows, in its order.
std::vector<std::string> list_volume_names(const Connection& connection);

// The lines of `docker volume ls -q`, in output order; throws Error on failure.
std::vector<std::string> list_volumes_cli(const Connection& connection);

// Whether the engine has the volume: its 404 alone says no; any other failure throws Error naming the engine.
bool volume_exists(const Connection& connection, const std::string& volume);

// The folder on this host ("Mountpoint") of a local volume without driver options; nothing for any other or an unknown.
std::optional<std::string> local_volume_folder(const Connection& connection, const std::string& volume);

// Runs `docker volume create {volume}` with its output on the terminal; throws Error unless it succeeds.
void create_volume(const Connection& connection, const std::string& volume);

// The label `docker stack deploy` gives what it makes for a stack, with the stack's name as value.
inline constexpr const char* STACK_NAMESPACE_LABEL = "com.docker.stack.namespace";

// Creates `volume` on this engine with `driver` (no options) and the label STACK_NAMESPACE_LABEL={stack}, as a task
// of a deployed stack would; throws Conflict when it exists already, Error when the engine refuses it.
void create_stack_volume(const Connection& connection, const std::string& volume, const std::string& stack,
                         const std::string& driver);

// The value of STACK_NAMESPACE_LABEL on `volume` of this engine ("" when it has none); nothing when the engine has no
// such volume. Throws Error when the engine fails.
std::optional<std::string> volume_stack(const Connection& connection, const std::string& volume);

// Removes `volume` from this engine (gone is no error); throws Error when the engine refuses (it is in use).
void remove_volume(const Connection& connection, const std::string& volume);

} // namespace ostrell::engine
