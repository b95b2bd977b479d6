// What the runtimes of a host that is gone left running, found by the tags
// it recorded (runtime_tags.hpp): every process of this user whose
// environment carries one of them, and its descendants, in whatever group
// or session they went on to run. Not this process's children, so they are
// never reaped here.
#pragma once

#include <string>
#include <unordered_set>

namespace process_tree {

// Ends every process of this user (this one aside) that carries one of
// `tags`, with its descendants of this user: each is stopped as it is found
// (a tree forking as fast as it can then forks no more), sent SIGTERM and
// let go on; then, once nothing carries a tag or 80 ms have passed, SIGKILL
// to whatever passes still find, pass after pass, until several passes in a
// row find none or half a second has passed. Each process is looked at and
// signalled through its own folder in /proc, so a signal never reaches
// another process that was given a found id meanwhile. Holds its thread
// throughout; does nothing, not even a scan, for no tags. Gives the tags
// found carried since the SIGKILLs began when time ran out, none when the
// passes confirmed that nothing carries one.
std::unordered_set<std::string> end_left_behind(const std::unordered_set<std::string>& tags);

}  // namespace process_tree
