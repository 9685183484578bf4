{$ifnotexists table T}
create table T (A integer);
commit;
{$else}
{$ifexists index T_A}
drop index T_A;
{$endif}
{$endif}
{$errors off}
delete from T;
{$errors on}
{$sleep 0}
{$ifnexists select 1 from rdb$database where 1 = 0}
commit;
{$endif}
