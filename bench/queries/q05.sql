SELECT n_name, SUM(l_extendedprice * (1 - l_discount)) AS revenue
FROM read_parquet('@DATA@/customer.parquet'), read_parquet('@DATA@/orders.parquet'), read_parquet('@DATA@/lineitem.parquet'),
     read_parquet('@DATA@/supplier.parquet'), read_parquet('@DATA@/nation.parquet'), read_parquet('@DATA@/region.parquet')
WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND l_suppkey = s_suppkey
  AND c_nationkey = s_nationkey AND s_nationkey = n_nationkey AND n_regionkey = r_regionkey
  AND r_name = 'ASIA' AND o_orderdate >= DATE '1994-01-01' AND o_orderdate < DATE '1995-01-01'
GROUP BY n_name
ORDER BY revenue DESC
