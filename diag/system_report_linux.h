#pragma once
// How the Linux side of the system report reads the system's own texts. Pure
// functions, callable from any thread.

#include <cstdint>
#include <string>

// Major, minor and patch level from a kernel release such as
// "6.1.0-18-amd64": the leading numbers separated by dots; missing ones are 0.
void ParseKernelRelease(const char* release, unsigned long* major, unsigned long* minor,
                        unsigned long* patch);

// The value of the first "model name" line of /proc/cpuinfo, without the
// spaces around it and cut to 255 bytes; "?" when there is none.
std::string ProcessorNameFromCpuinfo(const std::string& cpuinfo);

// The link speed in Mbps from the text of /sys/class/net/<name>/speed; 0 when
// the text is not a number or the kernel does not know the speed (-1).
std::uint32_t LinkSpeedFromSysfs(const std::string& text);
