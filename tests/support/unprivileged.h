// Root passes every permission check, so a test of what permissions refuse
// runs its subject in a child process that has given up root's powers.
#pragma once

#include <functional>
#include <string>

namespace tessarin::testing {

// Makes this process (and any program it executes) subject to file
// permissions: as root, it keeps its user but drops every capability, so that
// files and directories it owns stay reachable wherever the tests run; any
// other user has nothing to drop. For a forked child only: there is no way
// back. Empty on success, else why it could not.
std::string give_up_privileges();

// Runs body in a forked child that has given up its privileges and returns
// what body returned; a line saying so when the child could not drop them or
// died.
std::string unprivileged(const std::function<std::string()> &body);

}  // namespace tessarin::testing
