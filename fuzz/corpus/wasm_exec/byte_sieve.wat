(module
  (memory (export "memory") 1)
  (func (export "sieve") (result i32)
    (local $i i32) (local $k i32) (local $count i32) (local $prime i32) (local $start i32)
    (loop $fill
      (i64.store (i32.add (local.get $i) (i32.const 1024)) (i64.const 0x0101010101010101))
      (br_if $fill (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 8))) (i32.const 384))))
    (local.set $i (i32.const 0))
    (local.set $prime (i32.const 3))
    (local.set $start (i32.const 3))
    (loop $scan
      (block $composite
        (br_if $composite (i32.eqz (i32.load8_u (i32.add (local.get $i) (i32.const 1024)))))
        (local.set $k (local.get $start))
        (block $done
          (br_if $done (i32.gt_u (i32.add (i32.add (i32.shl (local.get $i) (i32.const 1)) (local.get $i)) (i32.const 3))
                                 (i32.const 383)))
          (loop $mark
            (i32.store8 (i32.add (local.get $k) (i32.const 1024)) (i32.const 0))
            (br_if $mark (i32.lt_u (local.tee $k (i32.add (local.get $k) (local.get $prime))) (i32.const 384)))))
        (local.set $count (i32.add (local.get $count) (i32.const 1))))
      (local.set $prime (i32.add (local.get $prime) (i32.const 2)))
      (local.set $start (i32.add (local.get $start) (i32.const 3)))
      (br_if $scan (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 384))))
    (local.get $count)))
