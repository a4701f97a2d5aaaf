/*
 * Takes a script from a file or a string to an outcome through a chain of gates, each of which can
 * end the run. Both public entries first pass the caller's limits through network_policy_limits,
 * so the scans, the engines and the VM flags all work from the adjusted copy. Source text is
 * normalised, scanned, written to a private directory, compiled and then handed to the VM, while
 * compiled files are scanned as bytes and skip the compiler. A policy refusal comes back as an
 * outcome; trouble with reading, starting, waiting or compiling comes back as an Error.
 */
#include "selkra/runner.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"
#include "selkra/bytecode_vm.hpp"
#include "selkra/compiled.hpp"
#include "selkra/embedded.hpp"
#include "selkra/embedded_run.hpp"
#include "selkra/host.hpp"
#include "selkra/offline.hpp"
#include "selkra/vm_process.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::selkra {
namespace stdfs = std::filesystem;
namespace {

constexpr std::string_view kVmLabel = "Selkra VM (skvm)";
constexpr std::string_view kCompilerLabel = "Selkra compiler (skc)";
// Seconds. Fixed, so a script's own max_time neither shortens nor stretches its compilation.
constexpr std::uint64_t kCompilerTimeLimit = 10;
// Compiled and source files are read whole; this bounds what a file can make us hold.
constexpr std::size_t kScriptFileCap = 64u << 20;

// The operating system's reason inside an error "<what>: <reason>".
std::string reason_after(const Error& e, std::string_view what) {
    const std::string& m = e.message();
    // The match is on the exact text, so a caller must build the prefix from the same program or
    // path string that the failing call used. "Failed to start /opt/skvm: Permission denied" then
    // yields "Permission denied"; a message that begins otherwise is returned whole, so the reason
    // is not lost.
    const std::string prefix = fmt::format("{}: ", what);
    return m.starts_with(prefix) ? m.substr(prefix.size()) : m;
}

// Gives the VM one second to stop by its own limit before the wait ends: with max_time 10 it is
// told 10 and waited for 11. UINT64_MAX is kept as it is, because adding one would wrap to 0 and
// time out at once.
std::uint64_t plus_one_second(std::uint64_t seconds) {
    return seconds == UINT64_MAX ? seconds : seconds + 1;
}

std::vector<std::string> vm_argv(const stdfs::path& vm, const VmRunLimits& limits, const stdfs::path& file) {
    std::vector<std::string> argv = {vm.string(),
                                     "--max-instr",
                                     std::to_string(limits.max_instr),
                                     "--max-mem",
                                     std::to_string(limits.max_mem),
                                     "--max-time",
                                     std::to_string(limits.max_time)};
    // Permissions are passed only when granted, so a run with neither gets just the three limits
    // and the file.
    if (limits.allow_net) argv.emplace_back("--allow-net");
    if (limits.allow_fs) argv.emplace_back("--allow-fs");
    argv.push_back(file.string());
    return argv;
}

Result<platform::Child> start_program(std::vector<std::string> argv, const stdfs::path& workspace) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = workspace;
    // The child leads a group of its own so that a time-out kills all it
    // started; such a child must not read the terminal (the kernel would stop
    // it), so its input is the null device.
    o.std_in = platform::Stdio::null();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    o.group = platform::ProcessGroup::NewGroup;
    o.kill_on_drop = true;
    return platform::spawn(o);
}

Result<VmRunOutcome> run_external_vm(const stdfs::path& vm, const VmRunLimits& limits, const stdfs::path& file,
                                     const stdfs::path& workspace, std::chrono::steady_clock::time_point start,
                                     std::stop_token stop) {
    auto argv = vm_argv(vm, limits, file);
    // The vector is passed as a copy because its first element is needed below, where it must
    // match the program name in the start error.
    auto child = start_program(argv, workspace);
    if (!child) return fail(vm_error_message(child.error(), argv.front()));
    BW_ASSIGN_OR_RETURN(VmProcessOutput done,
                        wait_vm_process(std::move(*child), plus_one_second(limits.max_time), kVmLabel, stop));
    VmRunOutcome o;
    o.engine = kEngineVm;
    o.stdout_text = utf8::lossy(done.stdout_bytes);
    o.stderr_text = utf8::lossy(done.stderr_bytes);
    o.exit_code = done.exit_code;
    // A script that fails is still a successful call here: exit code 3 gives an outcome with
    // success false, not an Error.
    o.success = done.exit_code == 0;
    o.elapsed_ms = elapsed_ms_since(start);
    return o;
}

Result<VmRunOutcome> run_code_with_limits(const VmRunLimits& limits, std::string_view code,
                                          const stdfs::path& workspace, std::stop_token stop) {
    const std::string normalized = normalize_script_source(code);
    // The scan comes before any engine is chosen, so a refused script is neither written to disk
    // nor compiled.
    if (auto violation = scan_script_policy(normalized, limits))
        return refused_outcome(kEnginePolicyGuard, std::move(*violation));

    const VmExecutables exe = locate_vm_executables(workspace);
    // Source needs both programs. With only the VM or only the compiler found, the script goes to
    // the embedded interpreter.
    if (!exe.vm || !exe.compiler) return run_embedded_vm_script(code, limits, stop);

    // This object must outlive the VM run, since the compiled file that the VM opens lies in its
    // directory. The return at the end waits for the VM before the locals are destroyed.
    auto dir = create_private_script_dir();
    if (!dir) return fail(std::move(dir.error()));
    BW_ASSIGN_OR_RETURN(stdfs::path source, write_private_script_file(*dir, "script.sk", normalized));
    const stdfs::path compiled = dir->path() / "script.skc";
    // Started before the compiler, so the elapsed time of a source run includes compilation.
    const auto start = std::chrono::steady_clock::now();

    auto compiler = start_program({exe.compiler->string(), source.string(), "-o", compiled.string()}, workspace);
    if (!compiler)
        return fail(ErrorKind::Io,
                    fmt::format("Failed to spawn Selkra compiler (skc): {}",
                                reason_after(compiler.error(), fmt::format("Failed to start {}", exe.compiler->string()))));
    BW_ASSIGN_OR_RETURN(VmProcessOutput built,
                        wait_vm_process(std::move(*compiler), kCompilerTimeLimit, kCompilerLabel, stop));
    std::error_code ec;
    // A compiler that exits with 0 but leaves no output file has failed too. The error_code
    // overload makes a failed file query count as "no file" instead of throwing.
    if (built.exit_code != 0 || !stdfs::is_regular_file(compiled, ec)) {
        std::string detail(utf8::trim(utf8::lossy(built.stderr_bytes)));
        // The message prefers the compiler's error stream, then its standard output, and falls
        // back to the exit status when both are blank.
        if (detail.empty()) detail = std::string(utf8::trim(utf8::lossy(built.stdout_bytes)));
        if (detail.empty())
            detail = fmt::format("exited with status {} (resource limit or signal termination)", built.exit_code);
        return fail(ErrorKind::InvalidData, fmt::format("Selkra compiler (skc) failed: {}", detail));
    }
    return run_external_vm(*exe.vm, limits, compiled, workspace, start, stop);
}

}  // namespace

// Keeps the kind of the spawn error, so callers can still tell the causes apart, and replaces only
// the wording.
Error vm_error_message(const Error& spawn_error, std::string_view program) {
    return Error(spawn_error.kind(),
                 fmt::format("Failed to execute Selkra VM (skvm): {}",
                             reason_after(spawn_error, fmt::format("Failed to start {}", program))));
}

Result<VmRunOutcome> run_selkra_file(const VmRunLimits& given, const stdfs::path& path, const stdfs::path& workspace,
                                     std::stop_token stop) {
    std::error_code ec;
    // A directory gets the same NotFound error as a missing path.
    if (!stdfs::is_regular_file(path, ec))
        return fail(ErrorKind::NotFound, fmt::format("Selkra file not found: {}", path.string()));
    const VmRunLimits limits = network_policy_limits(given);

    const std::string ext = path.extension().string();
    // The comparison is case-sensitive: "job.SKC" is taken for source text and has to pass the
    // UTF-8 check below.
    if (ext == ".skc" || ext == ".skb") {
        auto bytes = fs::read_regular_file(path, kScriptFileCap);
        if (!bytes)
            return fail(bytes.error().kind(),
                        fmt::format("Failed to read compiled Selkra file {}: {}", path.string(),
                                    reason_after(bytes.error(), fmt::format("Failed to read {}", path.string()))));
        if (auto violation = scan_bytecode_policy(*bytes, limits))
            return refused_outcome(kEnginePolicyGuard, std::move(*violation));
        // Bytecode with the magic stays in process even when the external VM is installed. Other
        // compiled files prefer the VM and come back in process only when it is not found.
        if (bytes->size() > 3 && std::string_view(*bytes).starts_with(kBytecodeMagic))
            return run_bytecode_in_process(*bytes, limits, stop);
        const VmExecutables exe = locate_vm_executables(workspace);
        if (!exe.vm) return run_bytecode_in_process(*bytes, limits, stop);
        return run_external_vm(*exe.vm, limits, path, workspace, std::chrono::steady_clock::now(), stop);
    }

    auto text = fs::read_regular_file(path, kScriptFileCap);
    if (!text)
        return fail(text.error().kind(),
                    fmt::format("Failed to read Selkra source file {}: {}", path.string(),
                                reason_after(text.error(), fmt::format("Failed to read {}", path.string()))));
    // Checked before the text reaches the normaliser and the policy scan, which receive it as
    // source.
    if (!utf8::is_valid(*text))
        return fail(ErrorKind::InvalidData, fmt::format("Failed to read Selkra source file {}: stream did not contain "
                                                        "valid UTF-8",
                                                        path.string()));
    return run_code_with_limits(limits, *text, workspace, stop);
}

Result<VmRunOutcome> run_selkra_code(const VmRunLimits& given, std::string_view code, const stdfs::path& workspace,
                                     std::stop_token stop) {
    return run_code_with_limits(network_policy_limits(given), code, workspace, stop);
}

}  // namespace brenwick::selkra
