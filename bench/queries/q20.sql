SELECT s_name, s_address
FROM read_parquet('@DATA@/supplier.parquet'), read_parquet('@DATA@/nation.parquet')
WHERE s_suppkey IN (
        SELECT ps.ps_suppkey FROM read_parquet('@DATA@/partsupp.parquet') ps
        WHERE ps.ps_partkey IN (SELECT p_partkey FROM read_parquet('@DATA@/part.parquet') WHERE p_name LIKE 'forest%')
          AND ps.ps_availqty > (SELECT 0.5 * SUM(l.l_quantity) FROM read_parquet('@DATA@/lineitem.parquet') l
                                WHERE l.l_partkey = ps.ps_partkey AND l.l_suppkey = ps.ps_suppkey
                                  AND l.l_shipdate >= DATE '1994-01-01' AND l.l_shipdate < DATE '1995-01-01'))
  AND s_nationkey = n_nationkey AND n_name = 'CANADA'
ORDER BY s_name
