SELECT s_acctbal, s_name, n_name, p_partkey, p_mfgr, s_address, s_phone, s_comment
FROM read_parquet('@DATA@/part.parquet'), read_parquet('@DATA@/supplier.parquet'), read_parquet('@DATA@/partsupp.parquet'),
     read_parquet('@DATA@/nation.parquet'), read_parquet('@DATA@/region.parquet')
WHERE p_partkey = ps_partkey AND s_suppkey = ps_suppkey AND p_size = 15 AND p_type LIKE '%BRASS'
  AND s_nationkey = n_nationkey AND n_regionkey = r_regionkey AND r_name = 'EUROPE'
  AND ps_supplycost = (SELECT MIN(ps2.ps_supplycost)
                       FROM read_parquet('@DATA@/partsupp.parquet') ps2, read_parquet('@DATA@/supplier.parquet') s2,
                            read_parquet('@DATA@/nation.parquet') n2, read_parquet('@DATA@/region.parquet') r2
                       WHERE ps2.ps_partkey = p_partkey AND s2.s_suppkey = ps2.ps_suppkey
                         AND s2.s_nationkey = n2.n_nationkey AND n2.n_regionkey = r2.r_regionkey
                         AND r2.r_name = 'EUROPE')
ORDER BY s_acctbal DESC, n_name, s_name, p_partkey
LIMIT 100
