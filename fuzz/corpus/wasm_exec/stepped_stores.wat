(module
  (memory (export "memory") 1)
  ;; Up to the end of memory and past it.
  (func (export "to_the_end") (result i32) (local $i i32)
    (local.set $i (i32.const 65000))
    (loop $l
      (i32.store8 (i32.add (local.get $i) (i32.const 7)) (i32.const 1))
      (br_if $l (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 3))) (i32.const 70000))))
    (local.get $i))
  ;; A signed counter from below zero, words of four bytes.
  (func (export "signed") (result i32) (local $i i32)
    (local.set $i (i32.const -64))
    (loop $l
      (i32.store offset=256 (i32.add (local.get $i) (i32.const 64)) (i32.const 0x11223344))
      (br_if $l (i32.lt_s (local.tee $i (i32.add (local.get $i) (i32.const 4))) (i32.const 900))))
    (local.get $i))
  ;; A counter that wraps on its way to the bound.
  (func (export "wraps") (result i32) (local $i i32)
    (local.set $i (i32.const -40))
    (loop $l
      (i32.store8 offset=400 (i32.add (local.get $i) (i32.const 100)) (i32.const 9))
      (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 3))) (i32.const 20))))
    (local.get $i))
  ;; i64 words of a constant past 32 bits, ending at the last byte.
  (func (export "wide") (result i32) (local $i i32)
    (local.set $i (i32.const 60000))
    (loop $l
      (i64.store offset=8 (i32.add (local.get $i) (i32.const 0)) (i64.const -0x0101010101010102))
      (br_if $l (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 8))) (i32.const 65528))))
    (local.get $i)))
