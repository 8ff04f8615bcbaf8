(* Loaded by tools/prove into every reading.  -wp-unalias-vars buffer lets
   WP treat message_write's buffer as a value that no pointer reaches, which
   holds only while the one pointer to it ever made is the observer's
   argument.  This check walks Frama-C's own reading of the unit and stops
   the run, naming the line, at any other pointer to buffer: an address
   taken, or the array used as a pointer. *)
open Cil_types

let is_buffer v = v.vname = "buffer"

let () =
  Db.Main.extend (fun () ->
      let visitor =
        object (self)
          inherit Visitor.frama_c_inplace

          method! vinst = function
            | Call (_, { enode = Lval (Var f, NoOffset) }, args, _)
              when f.vname = "message_write_observe" ->
                let other_argument a =
                  match (Cil.stripCasts a).enode with
                  | StartOf (Var v, NoOffset) when is_buffer v -> ()
                  | _ ->
                      ignore
                        (Visitor.visitFramacExpr
                           (self :> Visitor.frama_c_visitor)
                           a)
                in
                List.iter other_argument args;
                Cil.SkipChildren
            | _ -> Cil.DoChildren

          method! vexpr e =
            match e.enode with
            | (AddrOf (Var v, _) | StartOf (Var v, _)) when is_buffer v ->
                Kernel.error ~source:(fst e.eloc)
                  "a pointer to buffer is made here; -wp-unalias-vars buffer \
                   assumes that the observer's argument is the only one";
                Cil.SkipChildren
            | _ -> Cil.DoChildren
        end
      in
      Visitor.visitFramacFileSameGlobals visitor (Ast.get ()))
