// A descriptor that a program started from this process inherits unless its
// starter closes it: a pipe without close-on-exec, open for as long as the object
// lives. The tests of every place that starts a program check that the program
// does not hold it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::testsupport {

class InheritableDescriptor {
public:
    // Throws std::system_error when no pipe can be made.
    InheritableDescriptor();
    ~InheritableDescriptor();
    InheritableDescriptor(const InheritableDescriptor&) = delete;
    InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;

    // What /proc names the pipe in a process's descriptor list: "pipe:[INODE]".
    const std::string& name() const { return name_; }
    // Whether process `pid` has either end of the pipe open.
    bool heldBy(pid_t pid) const;

private:
    int fds_[2] = {-1, -1};
    std::string name_;
};

// The open descriptors of `pid` as "N -> TARGET", one each (for messages).
std::vector<std::string> openDescriptors(pid_t pid);

}  // namespace platform::testsupport
