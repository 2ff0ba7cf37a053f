// The fast mode's generations of workers and its reload, as the master keeps them. Every
// worker belongs to a generation, and every generation loads a private copy of the plug-in of
// its own (a sealed memory file, runner/host.h). New workers belong to the current generation.
// SIGHUP makes a new copy and a new current generation; the reload it starts is pending until
// a worker of that generation is ready:
//
//   idle --SIGHUP--> pending {previous copy, previous generation} --a new worker ready--> idle
//                    pending --SIGHUP--> pending (the unproven copy is dropped, the proven
//                                        previous one kept)
//                    pending --a new worker cannot load--> idle (rolled back: the previous
//                                        copy and generation are current again)
//
// The master sends workers away on these steps (runner/fcgi_master.cpp): once the reload is
// idle, every ready or loading worker of a generation before the current one; on a rollback,
// every worker of a generation after it.
#ifndef QEVDRK_RUNNER_FCGI_RELOAD_H_
#define QEVDRK_RUNNER_FCGI_RELOAD_H_

#include <variant>

namespace qevdrk_fcgi {

class Generations {
 public:
  // Generation 0 loads `copy`, which this object owns from now on.
  explicit Generations(int copy) : copy_(copy) {}
  Generations(const Generations&) = delete;
  Generations& operator=(const Generations&) = delete;

  // The copy that new workers load and the generation they belong to.
  int copy() const { return copy_; }
  int current() const { return current_; }
  // A reload whose generation has no ready worker yet.
  bool pending() const { return std::holds_alternative<Pending>(reload_); }

  // SIGHUP with a new private copy `copy`: the current generation is a new one that loads it.
  // The generation before, when it had a ready worker, is kept to go back to; a pending one
  // that had none is given up for the new one (its copy closed, its workers left to go when
  // the new generation is ready).
  void Begin(int copy);

  // A worker of `generation` is ready. One of the current generation ends a pending reload:
  // the plug-in loads, so the copy kept to go back to is closed. Answers whether it did.
  bool Ready(int generation);

  // While a reload is pending, a worker of the current generation could not load its copy:
  // the copy is closed and the previous copy and generation are current again.
  void Rollback();

 private:
  struct Idle {};
  struct Pending {
    int previous_copy;
    int previous_generation;
  };

  std::variant<Idle, Pending> reload_;
  int copy_;
  int current_ = 0;
  int generations_ = 0;  // generations so far: each SIGHUP starts one
};

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_RELOAD_H_
