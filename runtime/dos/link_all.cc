// Compiled into every program that links kab_runtime: takes the address of
// every host operation, so the linker keeps them all (a static library only
// gives what the program itself calls) and plug-ins loaded later find them
// among the program's exported symbols.
#include "host/host.h"

namespace {

[[maybe_unused]] void* const kHostOperations[] = {
    reinterpret_cast<void*>(&host::NodeNumber),
    reinterpret_cast<void*>(&host::UserName),
    reinterpret_cast<void*>(&host::SystemPath),
    reinterpret_cast<void*>(&host::RemoteCaller),
    reinterpret_cast<void*>(&host::ScreenFeatures),
    reinterpret_cast<void*>(&host::PrintUser),
    reinterpret_cast<void*>(&host::GotoXY),
    reinterpret_cast<void*>(&host::SetColor),
    reinterpret_cast<void*>(&host::ClearToEol),
    reinterpret_cast<void*>(&host::RunMenuFunction),
    reinterpret_cast<void*>(&host::InputLine),
    reinterpret_cast<void*>(&host::WaitForEnter),
    reinterpret_cast<void*>(&host::WaitForKeys),
    reinterpret_cast<void*>(&host::KeyWaiting),
    reinterpret_cast<void*>(&host::LastKeyRemote),
    reinterpret_cast<void*>(&host::ReadLocalKey),
    reinterpret_cast<void*>(&host::RemoteByte),
    reinterpret_cast<void*>(&host::CarrierStatus),
    reinterpret_cast<void*>(&host::Pause),
    reinterpret_cast<void*>(&host::CurrentTime),
    reinterpret_cast<void*>(&host::ReadIniValue),
    reinterpret_cast<void*>(static_cast<void (*)(int, host::KeyHandler)>(&host::InstallHandler)),
    reinterpret_cast<void*>(static_cast<void (*)(int, host::LogoffHandler)>(&host::InstallHandler)),
    reinterpret_cast<void*>(&host::ExitPlugin),
    reinterpret_cast<void*>(&host::ExitResident),
    reinterpret_cast<void*>(&host::OpenFile),
    reinterpret_cast<void*>(&host::CloseFile),
    reinterpret_cast<void*>(&host::ReadLine),
    reinterpret_cast<void*>(&host::ReadByte),
    reinterpret_cast<void*>(&host::ReadBytes),
    reinterpret_cast<void*>(&host::WriteText),
    reinterpret_cast<void*>(&host::WriteBytes),
    reinterpret_cast<void*>(&host::FlushFile),
    reinterpret_cast<void*>(&host::FileLength),
    reinterpret_cast<void*>(&host::SeekFile),
    reinterpret_cast<void*>(&host::RenameFile),
    reinterpret_cast<void*>(&host::DeleteFile),
    reinterpret_cast<void*>(&host::LinkFile),
    reinterpret_cast<void*>(&host::FindFirst),
    reinterpret_cast<void*>(&host::FindNext),
    reinterpret_cast<void*>(&host::FindClose),
    reinterpret_cast<void*>(&host::ListFiles),
    reinterpret_cast<void*>(&host::Interrupt),
    reinterpret_cast<void*>(&host::DosCall),
    reinterpret_cast<void*>(&host::Allocate),
    reinterpret_cast<void*>(&host::Reallocate),
    reinterpret_cast<void*>(&host::Release),
};

} // namespace

// Referenced from nowhere; its being exported keeps the table above alive.
extern "C" __attribute__((visibility("default"), used)) void* const* KabHostOperations() {
  return kHostOperations;
}
