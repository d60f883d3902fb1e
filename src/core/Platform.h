// The Windows system calls of the core, behind plain declarations: the
// performance counter that times calls, and the file system's answers that
// the C runtime does not give (a rename over a file, a device's name, a
// file's attributes and identity, a file mapped read-only, the read-ahead of
// a mapping's pages). Platform.cpp alone includes windows.h,
// so that its macros and names reach no other source. Internal to the core;
// elsewhere the core calls the POSIX functions directly and nothing here
// is declared.
#ifndef WYRL_PLATFORM_H
#define WYRL_PLATFORM_H

#ifdef _WIN32

#include <cstddef>
#include <cstdint>
#include <string>

#include "AtomicFile.h"

namespace wyrl {

// The performance counter's ticks now, and the ticks of a second.
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// Renames from to to, replacing a file of that name, and returns once the
// rename is on disk: 0, or the error number that the C runtime gives the
// failure.
int MoveFileOver(const std::string& from, const std::string& to);

// Whether name exists and is something other than a file on disk: a
// device such as NUL or CON (every name that begins with a device's name,
// "NUL.tmp", names the device again), or a pipe.
bool IsDeviceOrPipe(const std::string& name);

// Gives temporary the attributes of target that a replaced file keeps
// (hidden, system, archive, not content-indexed), where target has any.
void KeepAttributes(const std::string& target, const std::string& temporary);

// The volume's serial number and the file's index there, which tell files
// apart where the C runtime's stat numbers every file 0; false when the
// file cannot be examined.
bool VolumeFileIdentity(const std::string& name, FileIdentity& identity);

// Maps the whole file of that name read-only (CreateFileMapping and
// MapViewOfFile): 0, or the error number. An empty file maps to no view
// and no handle, as no mapping of zero bytes can be made.
int MapFileReadOnly(const std::string& name, const unsigned char*& view, uint64_t& size,
                    void*& mapping);

// Unmaps a view of MapFileReadOnly and closes its mapping.
void UnmapFileView(const unsigned char* view, void* mapping);

// Asks the system to read the pages of [address, address + bytes) of a
// mapping ahead of their use, where it can (PrefetchVirtualMemory, looked
// up once: older systems and Wine may lack it, and then nothing is asked).
void PrefetchPages(const void* address, size_t bytes);

}  // namespace wyrl

#endif  // _WIN32

#endif  // WYRL_PLATFORM_H
