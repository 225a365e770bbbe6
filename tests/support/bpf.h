// A classic-BPF evaluator for seccomp filters: runs a filter's instructions
// over one seccomp_data, as the kernel does, so a test can ask what the
// filter answers for a call this kernel cannot make (another architecture's
// entry, say). It knows the instructions a seccomp filter may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include <linux/filter.h>
#include <linux/seccomp.h>

namespace testing_support {

// The filter's return value for `data`, or nothing when the program is
// malformed (an unknown instruction, a jump or load out of range, no return).
inline std::optional<std::uint32_t> run_bpf(std::span<const sock_filter> code, const seccomp_data& data) {
    // Both registers and the scratch words start at zero, so a program that reads a slot before
    // storing to it gets 0.
    std::uint32_t a = 0, x = 0;
    std::uint32_t mem[BPF_MEMWORDS] = {};
    // A byte copy lets a load take the word at an offset given at run time, without a cast pointer
    // into the struct.
    unsigned char bytes[sizeof data];
    std::memcpy(bytes, &data, sizeof data);
    for (std::size_t pc = 0; pc < code.size(); ++pc) {
        const sock_filter& f = code[pc];
        // The operand of arithmetic and conditional jumps: register x or the constant k. The other
        // classes ignore it.
        const std::uint32_t src = BPF_SRC(f.code) == BPF_X ? x : f.k;
        switch (BPF_CLASS(f.code)) {
            case BPF_LD:
                // The whole opcode is compared, so byte, halfword and indexed loads end in the
                // refusal below.
                if (f.code == (BPF_LD | BPF_W | BPF_ABS)) {
                    if (f.k % 4 != 0 || f.k + 4 > sizeof data) return std::nullopt;
                    // The word is taken in host byte order, unlike a packet filter's loads. A
                    // 64-bit argument therefore needs two loads, one for each half.
                    std::memcpy(&a, bytes + f.k, 4);
                } else if (f.code == (BPF_LD | BPF_W | BPF_LEN)) {
                    a = sizeof data;
                } else if (f.code == (BPF_LD | BPF_IMM)) {
                    a = f.k;
                } else if (f.code == (BPF_LD | BPF_MEM) && f.k < BPF_MEMWORDS) {
                    a = mem[f.k];
                } else {
                    return std::nullopt;
                }
                break;
            case BPF_LDX:
                if (f.code == (BPF_LDX | BPF_IMM))
                    x = f.k;
                else if (f.code == (BPF_LDX | BPF_MEM) && f.k < BPF_MEMWORDS)
                    x = mem[f.k];
                else
                    return std::nullopt;
                break;
            case BPF_ST:
                // Checked before the write, since k comes from the program and would otherwise
                // index past mem.
                if (f.k >= BPF_MEMWORDS) return std::nullopt;
                mem[f.k] = a;
                break;
            case BPF_STX:
                if (f.k >= BPF_MEMWORDS) return std::nullopt;
                mem[f.k] = x;
                break;
            case BPF_ALU:
                switch (BPF_OP(f.code)) {
                    case BPF_ADD:
                        // Unsigned arithmetic wraps modulo 2^32, here and in the subtraction,
                        // multiplication and negation below.
                        a += src;
                        break;
                    case BPF_SUB:
                        a -= src;
                        break;
                    case BPF_MUL:
                        a *= src;
                        break;
                    case BPF_DIV:
                        // The divisor may come from x, so zero is only known at run time; dividing
                        // by it would be undefined in C++.
                        if (src == 0) return std::nullopt;
                        a /= src;
                        break;
                    case BPF_AND:
                        a &= src;
                        break;
                    case BPF_OR:
                        a |= src;
                        break;
                    case BPF_XOR:
                        a ^= src;
                        break;
                    case BPF_LSH:
                        // C++ leaves a shift of a 32-bit value by 32 or more undefined, so such a
                        // count is answered with 0 here and in the right shift.
                        a = src < 32 ? a << src : 0;
                        break;
                    case BPF_RSH:
                        a = src < 32 ? a >> src : 0;
                        break;
                    case BPF_NEG:
                        a = 0 - a;
                        break;
                    default:
                        return std::nullopt;
                }
                break;
            case BPF_JMP: {
                std::size_t next;
                if (BPF_OP(f.code) == BPF_JA) {
                    // Offsets count from the instruction after the jump, so k = 0 just goes on to
                    // the next one.
                    next = pc + 1 + f.k;
                } else {
                    bool taken;
                    switch (BPF_OP(f.code)) {
                        case BPF_JEQ:
                            taken = a == src;
                            break;
                        case BPF_JGT:
                            taken = a > src;
                            break;
                        case BPF_JGE:
                            taken = a >= src;
                            break;
                        case BPF_JSET:
                            // One common bit is enough: a = 6 with operand 2 takes the jump, with
                            // operand 8 it does not.
                            taken = (a & src) != 0;
                            break;
                        default:
                            return std::nullopt;
                    }
                    // With pc = 3, jt = 0 and jf = 2, a true test goes on at 4 and a false one at
                    // 6. Both offsets are unsigned, so conditional jumps only go forward.
                    next = pc + 1 + (taken ? f.jt : f.jf);
                }
                // A target just past the last instruction is refused as well, because no return
                // could follow.
                if (next >= code.size()) return std::nullopt;
                // The loop's own increment then lands on next, which is at least 1 here, so the
                // subtraction cannot wrap.
                pc = next - 1;
                break;
            }
            case BPF_RET:
                // The answer is either the constant in the instruction or whatever the program has
                // computed in a; another operand kind makes the program malformed.
                if (BPF_RVAL(f.code) == BPF_K) return f.k;
                if (BPF_RVAL(f.code) == BPF_A) return a;
                return std::nullopt;
            case BPF_MISC:
                if (BPF_MISCOP(f.code) == BPF_TAX)
                    x = a;
                else
                    a = x;
                break;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;  // fell off the end
}

// The action part of a filter's answer (SECCOMP_RET_ALLOW, _KILL_PROCESS, ...).
inline std::uint32_t bpf_action(std::uint32_t ret) { return ret & SECCOMP_RET_ACTION_FULL; }

}  // namespace testing_support
